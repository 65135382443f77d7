#include "app/llamada.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/cola.h"

namespace rq::llamada {

namespace {

// The socket's address, or false when the path does not fit in one.
bool direccion(const archivos::Ruta& ruta, sockaddr_un& dir) {
  const std::string texto = ruta.string();
  if (texto.empty() || texto.size() >= sizeof(dir.sun_path)) return false;
  std::memset(&dir, 0, sizeof(dir));
  dir.sun_family = AF_UNIX;
  std::memcpy(dir.sun_path, texto.c_str(), texto.size() + 1);
  return true;
}

}  // namespace

bool cabe(const archivos::Ruta& ruta) {
  sockaddr_un dir{};
  return direccion(ruta, dir);
}

std::optional<archivos::Ruta> lugar(const archivos::Ruta& candado, const std::optional<archivos::Ruta>& propia) {
  archivos::Ruta junto = candado;
  junto.replace_extension(".llamada");
  if (cabe(junto)) return junto;
  if (propia && cabe(*propia / junto.filename())) return *propia / junto.filename();
  return std::nullopt;
}

bool socketPropio(const archivos::Ruta& ruta) {
  struct stat datos {};
  return ::lstat(ruta.c_str(), &datos) == 0 && S_ISSOCK(datos.st_mode) && datos.st_uid == ::geteuid();
}

bool parPropio(int fd) {
  ucred quien{};
  socklen_t largo = sizeof(quien);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &quien, &largo) == 0 && quien.uid == ::geteuid();
}

void llamar(const archivos::Ruta& ruta) {
  sockaddr_un dir{};
  if (!direccion(ruta, dir) || !socketPropio(ruta)) return;
  // Non-blocking: a listener that does not accept must not hold the second start up.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dir), sizeof(dir)) == 0 && !parPropio(fd)) {
    // A stranger's listener (the file was swapped between the look and the connection): nothing
    // more goes to it.
    ::shutdown(fd, SHUT_RDWR);
  }
  ::close(fd);
}

Escucha::Escucha(archivos::Ruta ruta, std::function<void()> alLlamar)
    : ruta_(std::move(ruta)), alLlamar_(std::move(alLlamar)) {
  sockaddr_un dir{};
  if (!direccion(ruta_, dir)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Whatever is at the path belongs to an instance that is gone: this one holds the lock.
  ::unlink(ruta_.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&dir), sizeof(dir)) != 0 ||
      ::chmod(ruta_.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  hilo_ = hiloNombrado("llamadas", [this] { atender(); });
}

Escucha::~Escucha() {
  if (fd_ < 0) return;
  // Wakes the accept() below, which then ends the thread.
  ::shutdown(fd_, SHUT_RDWR);
  hilo_.join();
  ::close(fd_);
  ::unlink(ruta_.c_str());
}

void Escucha::atender() {
  for (;;) {
    const int cliente = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cliente < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    const bool nuestro = parPropio(cliente);
    ::close(cliente);
    if (nuestro && alLlamar_) alLlamar_();
  }
}

}  // namespace rq::llamada
