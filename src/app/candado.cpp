#include "app/candado.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace rq {

CandadoInstancia::CandadoInstancia(archivos::Ruta carpeta) : carpeta_(std::move(carpeta)) {}

CandadoInstancia::~CandadoInstancia() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t CandadoInstancia::instancias(const std::string& identificador) {
  if (identificador.empty()) return 0;
  if (fd_ >= 0 && identificador == tomado_) return 1;
  // The identifier names a file in the folder, never a path elsewhere.
  std::string nombre = identificador;
  for (char& c : nombre) {
    if (c == '/') c = '_';
  }
  if (nombre == "." || nombre == "..") nombre += "_";
  const archivos::Ruta ruta = carpeta_ / (nombre + ".lock");
  // Close-on-exec: a browser started through the menu must not inherit, and keep, the lock.
  // No-follow: in a shared temporary folder the name may be a planted link.
  const int fd = ::open(ruta.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 1;
  // Only a lock file of our own user counts: in a shared temporary folder another user could
  // otherwise hold one and keep the agent from ever starting.
  struct stat datos {};
  if (::fstat(fd, &datos) != 0 || datos.st_uid != ::geteuid()) {
    ::close(fd);
    return 1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    tomado_ = identificador;
    return 1;
  }
  const bool ocupado = errno == EWOULDBLOCK;
  ::close(fd);
  return ocupado ? 2 : 1;
}

}  // namespace rq
