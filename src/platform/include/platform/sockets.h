// The few socket calls whose form differs between operating systems, written once for every
// socket of the agent.
//
// The HTTP service's sockets are Asio's; what Asio leaves to the system is here, on the socket's
// native handle: whether a program the agent starts inherits it, and how the listening address
// is reserved. The POSIX functions below serve the later-start socket (a local stream socket)
// and, on Linux and macOS, the service's own accepts and the reads and writes it does at once,
// before (or instead of) handing a connection to Asio.
//
// Every socket made or accepted by `abrir` and `aceptar` is close-on-exec (no program the agent
// starts, the browser through the menu, holds one after the agent has quit), and writing to a
// peer that has gone through `enviar` gives an error, never SIGPIPE. Linux does it with
// SOCK_CLOEXEC, accept4 and MSG_NOSIGNAL; macOS with fcntl(FD_CLOEXEC), fcntl(O_NONBLOCK) and
// SO_NOSIGPIPE on each socket. Every function is safe on any thread and fails as the system call
// does: -1 (or nothing) with errno set, or the system's error as a std::error_code.
#pragma once

#if defined(__linux__) || defined(__APPLE__)
#include <sys/socket.h>
#include <sys/types.h>
#elif defined(_WIN32)
#include <cstdint>
#else
#error "sockets.h: sistema no contemplado"
#endif

#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace rq::sockets {

// A socket as the system names it: a descriptor, or a Winsock SOCKET. What a listening socket is
// handed over as, to another process or across an exec.
#if defined(__linux__) || defined(__APPLE__)
using Nativo = int;
#elif defined(_WIN32)
using Nativo = std::uintptr_t;
#endif

// The code of a bind that failed because the address is taken: EADDRINUSE, or Winsock's
// WSAEADDRINUSE.
#if defined(__linux__) || defined(__APPLE__)
inline constexpr int kDireccionEnUso = EADDRINUSE;
#elif defined(_WIN32)
inline constexpr int kDireccionEnUso = 10048;
#endif

// Whether programs the agent starts from now on inherit `socket`: never, for every socket of the
// service, except a listening socket kept open across an exec on purpose.
std::error_code heredable(Nativo socket, bool si);

// Closes a socket handed over as its native handle.
void cerrar(Nativo socket);

// Whether the code of a failed bind (the system's, as an rq::Error from the socket layer carries
// it) says the address is taken.
inline bool direccionEnUso(int codigo) { return codigo == kDireccionEnUso; }

// Reserves the address a listening socket is about to bind, before the bind. On Linux and macOS
// the address may be bound again while earlier connections on it still linger (SO_REUSEADDR),
// so a new start does not fail for a minute after the last one. On Windows, where SO_REUSEADDR
// would let another program bind the very same port, the socket takes it for itself alone
// (SO_EXCLUSIVEADDRUSE).
std::error_code reservarDireccion(Nativo escucha);

// A message kept by the system itself, read-only, so that any number of sockets can be sent it
// from there instead of each send copying the bytes out of this process again: one large answer
// going to many connections costs one copy, not one per connection. On Linux an anonymous file in
// memory (memfd_create), sealed so that its bytes can never change, sent with sendfile(). macOS and
// Windows keep none (crear gives nothing), and the caller writes from its own memory.
class CopiaDelSistema {
 public:
  // The system's copy of `bytes`; nothing where the system keeps none, or when it cannot be made
  // (no memory, no descriptor left).
  static std::unique_ptr<CopiaDelSistema> crear(std::string_view bytes);
  ~CopiaDelSistema();
  CopiaDelSistema(const CopiaDelSistema&) = delete;
  CopiaDelSistema& operator=(const CopiaDelSistema&) = delete;

  std::size_t largo() const { return largo_; }
  // Sends to the non-blocking `socket` what it takes now of at most `cuanto` bytes from `desde`
  // on: the count sent, or 0 with the system's error (would-block when it takes nothing now).
  // Never raises SIGPIPE: the first call on a thread blocks that signal on it for good (sendfile
  // has no MSG_NOSIGNAL), so a peer that has gone only gives an error; a SIGPIPE left pending
  // there, blocked, does nothing. Any thread.
  std::size_t enviar(Nativo socket, std::size_t desde, std::size_t cuanto, std::error_code& error) const;

 private:
  CopiaDelSistema(int archivo, std::size_t largo) : archivo_(archivo), largo_(largo) {}
  int archivo_;
  std::size_t largo_;
};

#if defined(__linux__) || defined(__APPLE__)
// A new stream socket of `familia` (AF_INET, AF_UNIX), non-blocking when asked.
int abrir(int familia, bool noBloqueante);
// Accepts one connection from the listening socket `escucha`, non-blocking when asked; the
// peer's address goes to `direccion` when given (as accept() fills it). EINTR is not retried.
int aceptar(int escucha, bool noBloqueante, void* direccion = nullptr, socklen_t* largo = nullptr);
// Sends what fits of `largo` bytes, as send() does.
ssize_t enviar(int fd, const void* datos, std::size_t largo);
// Reads what has come, up to `largo` bytes (or only looks at it, `mirar`: MSG_PEEK), as recv()
// does.
ssize_t recibir(int fd, void* datos, std::size_t largo, bool mirar);
// The effective user id of the process at the other end of a connected local (AF_UNIX) socket,
// as the kernel took it when the connection was made.
std::optional<uid_t> uidDelPar(int fd);
#endif

}  // namespace rq::sockets
