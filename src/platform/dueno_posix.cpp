// Users on Linux and macOS: uids, root being 0.
#include <unistd.h>

#include "platform/dueno_socket.h"

namespace rq::dueno {

Usuario propio() { return ::geteuid(); }

bool delSistema(const Usuario& usuario) { return usuario == 0; }

std::string nombre(const Usuario& usuario) { return "uid " + std::to_string(usuario); }

}  // namespace rq::dueno
