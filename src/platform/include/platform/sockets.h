// The few socket calls whose form differs between operating systems, written once for every
// socket of the agent: the HTTP service's listener and connections, and the later-start socket.
//
// Every socket made or accepted here is close-on-exec (no program the agent starts, the browser
// through the menu, holds one after the agent has quit), and writing to a peer that has gone
// through `enviar` gives an error, never SIGPIPE. Linux does it with SOCK_CLOEXEC, accept4 and
// MSG_NOSIGNAL; macOS with fcntl(FD_CLOEXEC), fcntl(O_NONBLOCK) and SO_NOSIGPIPE on each socket.
// Every function is safe on any thread and fails as the system call does: -1 (or nothing) with
// errno set.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace rq::sockets {

// A new stream socket of `familia` (AF_INET, AF_UNIX), non-blocking when asked.
int abrir(int familia, bool noBloqueante);
// Accepts one connection from the listening socket `escucha`, non-blocking when asked; the
// peer's address goes to `direccion` when given (as accept() fills it). EINTR is not retried.
int aceptar(int escucha, bool noBloqueante, void* direccion = nullptr, socklen_t* largo = nullptr);
// Sends what fits of `largo` bytes, as send() does.
ssize_t enviar(int fd, const void* datos, std::size_t largo);
// The effective user id of the process at the other end of a connected local (AF_UNIX) socket,
// as the kernel took it when the connection was made.
std::optional<uid_t> uidDelPar(int fd);

}  // namespace rq::sockets
