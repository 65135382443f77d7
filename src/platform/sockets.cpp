#include "platform/sockets.h"

#if defined(__linux__) || defined(__APPLE__)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#if defined(__linux__)
#include <sys/mman.h>
#include <sys/sendfile.h>
#endif
#elif defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

#include <algorithm>

namespace rq::sockets {

#if defined(__linux__) || defined(__APPLE__)

namespace {
std::error_code ultimoError() { return {errno, std::system_category()}; }
}  // namespace

std::error_code heredable(Nativo socket, bool si) {
  // FD_CLOEXEC is the one descriptor flag there is: set without reading first, one call for
  // every accepted connection.
  if (::fcntl(socket, F_SETFD, si ? 0 : FD_CLOEXEC) != 0) return ultimoError();
  return {};
}

void cerrar(Nativo socket) { ::close(socket); }

std::error_code reservarDireccion(Nativo escucha) {
  const int uno = 1;
  if (::setsockopt(escucha, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno) != 0) return ultimoError();
  return {};
}

#elif defined(_WIN32)

std::error_code heredable(Nativo socket, bool si) {
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, si ? HANDLE_FLAG_INHERIT : 0)) {
    return {static_cast<int>(::GetLastError()), std::system_category()};
  }
  return {};
}

void cerrar(Nativo socket) { ::closesocket(static_cast<SOCKET>(socket)); }

std::error_code reservarDireccion(Nativo escucha) {
  const BOOL si = TRUE;
  if (::setsockopt(static_cast<SOCKET>(escucha), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&si),
                   sizeof si) != 0) {
    return {::WSAGetLastError(), std::system_category()};
  }
  return {};
}

// TransmitFile would need a file of its own on disk: no copy is kept, the answer goes from memory.
std::unique_ptr<CopiaDelSistema> CopiaDelSistema::crear(std::string_view) { return nullptr; }
CopiaDelSistema::~CopiaDelSistema() = default;
std::size_t CopiaDelSistema::enviar(Nativo, std::size_t, std::size_t, std::error_code& error) const {
  error = std::make_error_code(std::errc::operation_not_supported);
  return 0;
}

#endif

#if defined(__linux__)

int abrir(int familia, bool noBloqueante) {
  return ::socket(familia, SOCK_STREAM | SOCK_CLOEXEC | (noBloqueante ? SOCK_NONBLOCK : 0), 0);
}

int aceptar(int escucha, bool noBloqueante, void* direccion, socklen_t* largo) {
  return ::accept4(escucha, static_cast<sockaddr*>(direccion), largo, SOCK_CLOEXEC | (noBloqueante ? SOCK_NONBLOCK : 0));
}

ssize_t enviar(int fd, const void* datos, std::size_t largo) { return ::send(fd, datos, largo, MSG_NOSIGNAL); }

ssize_t recibir(int fd, void* datos, std::size_t largo, bool mirar) { return ::recv(fd, datos, largo, mirar ? MSG_PEEK : 0); }

std::optional<uid_t> uidDelPar(int fd) {
  ucred quien{};
  socklen_t largo = sizeof quien;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &quien, &largo) != 0) return std::nullopt;
  return quien.uid;
}

std::unique_ptr<CopiaDelSistema> CopiaDelSistema::crear(std::string_view bytes) {
  const int archivo = ::memfd_create("rivivu-quibel-respuesta", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (archivo < 0) return nullptr;
  for (std::size_t hecho = 0; hecho < bytes.size();) {
    const ssize_t n = ::write(archivo, bytes.data() + hecho, bytes.size() - hecho);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(archivo);
      return nullptr;
    }
    hecho += static_cast<std::size_t>(n);
  }
  // Sealed: nothing (this process included) can change, grow or shrink it from now on, so what
  // sendfile hands the socket by reference stays the message.
  if (::fcntl(archivo, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(archivo);
    return nullptr;
  }
  return std::unique_ptr<CopiaDelSistema>(new CopiaDelSistema(archivo, bytes.size()));
}

CopiaDelSistema::~CopiaDelSistema() { ::close(archivo_); }

std::size_t CopiaDelSistema::enviar(Nativo socket, std::size_t desde, std::size_t cuanto, std::error_code& error) const {
  static thread_local const bool sinSigpipe = [] {
    sigset_t senal;
    sigemptyset(&senal);
    sigaddset(&senal, SIGPIPE);
    return ::pthread_sigmask(SIG_BLOCK, &senal, nullptr) == 0;
  }();
  static_cast<void>(sinSigpipe);
  error.clear();
  if (desde >= largo_) return 0;
  off_t posicion = static_cast<off_t>(desde);
  for (;;) {
    const ssize_t n = ::sendfile(socket, archivo_, &posicion, std::min(cuanto, largo_ - desde));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    error = ultimoError();
    return 0;
  }
}

#elif defined(__APPLE__)

namespace {

// What Linux sets in the call that makes the socket, one call each; no SIGPIPE from its sends.
// O_NONBLOCK is set or cleared as asked: there a socket that accept() hands out inherits the
// listener's, where Linux's never does.
int preparar(int fd, bool noBloqueante) {
  if (fd < 0) return fd;
  const int uno = 1;
  const int estado = ::fcntl(fd, F_GETFL);
  const int pedido = noBloqueante ? (estado | O_NONBLOCK) : (estado & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || estado < 0 ||
      (pedido != estado && ::fcntl(fd, F_SETFL, pedido) != 0) ||
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &uno, sizeof uno) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int abrir(int familia, bool noBloqueante) { return preparar(::socket(familia, SOCK_STREAM, 0), noBloqueante); }

int aceptar(int escucha, bool noBloqueante, void* direccion, socklen_t* largo) {
  return preparar(::accept(escucha, static_cast<sockaddr*>(direccion), largo), noBloqueante);
}

ssize_t enviar(int fd, const void* datos, std::size_t largo) { return ::send(fd, datos, largo, 0); }

ssize_t recibir(int fd, void* datos, std::size_t largo, bool mirar) { return ::recv(fd, datos, largo, mirar ? MSG_PEEK : 0); }

std::optional<uid_t> uidDelPar(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
}

// macOS's sendfile() takes a regular file only: no copy is kept, the answer goes from memory.
std::unique_ptr<CopiaDelSistema> CopiaDelSistema::crear(std::string_view) { return nullptr; }
CopiaDelSistema::~CopiaDelSistema() { ::close(archivo_); }
std::size_t CopiaDelSistema::enviar(Nativo, std::size_t, std::size_t, std::error_code& error) const {
  error = std::make_error_code(std::errc::operation_not_supported);
  return 0;
}

#endif

}  // namespace rq::sockets
