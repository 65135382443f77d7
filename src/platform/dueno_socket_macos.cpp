// macOS: no socket diagnostics; libproc answers the same question (dueno_libproc.h): the peer's
// socket is looked for among this user's processes, and a peer found there is this user's. Any
// other peer is not known, and the service refuses it, as on Linux. Never run on a Mac: the search
// is tested on Linux against a stand-in of libproc's calls (tests/platform/dueno_libproc_test.cpp).
#include <libproc.h>
#include <unistd.h>

#include "platform/dueno_libproc.h"
#include "platform/dueno_socket.h"

namespace rq::dueno {

namespace {
const libproc::Llamadas kLibproc{&::proc_listpids, &::proc_pidinfo, &::proc_pidfdinfo, &::proc_name};
}  // namespace

bool disponible() { return true; }

std::optional<Usuario> deConexion(const Extremo& local, const Extremo& remoto) {
  return libproc::deConexion(kLibproc, propio(), local, remoto);
}

// libproc's calls need no descriptor of their own: the probe keeps nothing open.
class Sondeo::Enlace {};
Sondeo::Sondeo() = default;
Sondeo::~Sondeo() = default;
std::optional<uid_t> Sondeo::deConexion(const Extremo& local, const Extremo& remoto) {
  return dueno::deConexion(local, remoto);
}
std::vector<std::optional<Usuario>> Sondeo::deConexiones(const std::vector<Pregunta>& preguntas) {
  std::vector<std::optional<Usuario>> duenos;
  duenos.reserve(preguntas.size());
  for (const Pregunta& p : preguntas) duenos.push_back(deConexion(p.local, p.remoto));
  return duenos;
}

std::optional<Escuchante> deEscucha(std::uint16_t puerto) { return libproc::deEscucha(kLibproc, propio(), puerto); }

// Linux's /proc/net/tcp has no counterpart here.
std::optional<Fila> enTablaTcp(std::istream&, const Extremo&, const std::optional<Extremo>&) { return std::nullopt; }

}  // namespace rq::dueno
