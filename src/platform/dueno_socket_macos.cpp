// macOS, written on paper (never built here): no socket diagnostics. The mechanism that answers
// the same question there is libproc: proc_listpids, then for each process proc_pidinfo with
// PROC_PIDLISTFDS and proc_pidfdinfo with PROC_PIDFDSOCKETINFO, whose socket_fdinfo gives a TCP
// socket's local and foreign address and port (and its state, for the listener); the process's
// uid comes from proc_pidinfo with PROC_PIDTBSDINFO. Only this user's processes can be looked
// into without root, which is exactly what the service's check needs: a peer found among them is
// this user's, any other is not. Until that is written, the owner is unknown and `disponible`
// says so, so the service does without the check rather than refuse every peer.
#include "platform/dueno_socket.h"

#include <unistd.h>

namespace rq::dueno {

bool disponible() { return false; }

uid_t propio() { return ::geteuid(); }

std::optional<uid_t> deConexion(const Extremo&, const Extremo&) { return std::nullopt; }

class Sondeo::Enlace {};
Sondeo::Sondeo() = default;
Sondeo::~Sondeo() = default;
std::optional<uid_t> Sondeo::deConexion(const Extremo&, const Extremo&) { return std::nullopt; }

std::optional<Escuchante> deEscucha(std::uint16_t) { return std::nullopt; }

std::optional<Fila> enTablaTcp(std::istream&, const Extremo&, const std::optional<Extremo>&) { return std::nullopt; }

}  // namespace rq::dueno
