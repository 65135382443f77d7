// Users on Linux and macOS: uids, root being 0.
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/dueno_socket.h"

namespace rq::dueno {

Usuario propio() { return ::geteuid(); }

Usuario cuentaDelSistema() { return 0; }

bool delSistema(const Usuario& usuario) { return usuario == cuentaDelSistema(); }

std::string nombre(const Usuario& usuario) { return "uid " + std::to_string(usuario); }

std::string numero(const Usuario& usuario) { return std::to_string(usuario); }

std::optional<std::string> nombreDeCuenta(const Usuario& usuario) {
  passwd datos{};
  passwd* hallado = nullptr;
  std::vector<char> memoria(16384);
  if (::getpwuid_r(usuario, &datos, memoria.data(), memoria.size(), &hallado) != 0 || hallado == nullptr ||
      hallado->pw_name == nullptr || *hallado->pw_name == '\0') {
    return std::nullopt;
  }
  return std::string(hallado->pw_name);
}

}  // namespace rq::dueno
