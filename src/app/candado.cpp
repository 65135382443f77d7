#include "app/candado.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/archivos.h"
#include "platform/error.h"

namespace rq {

CandadoInstancia::CandadoInstancia(plataforma::Situacion situacion, plataforma::Descripcion descripcion)
    : situacion_(std::move(situacion)), descripcion_(std::move(descripcion)) {}

std::optional<plataforma::Ruta> CandadoInstancia::carpetaPropia() const {
  for (const auto& [ruta, propia] : plataforma::archivosCandado(descripcion_, situacion_, "x")) {
    if (propia && archivos::abrirCarpetaPrivada(ruta.parent_path(), true).carpeta) return ruta.parent_path();
  }
  return std::nullopt;
}

CandadoInstancia::~CandadoInstancia() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t CandadoInstancia::instancias(const std::string& identificador) {
  if (identificador.empty()) return 0;
  if (fd_ >= 0 && identificador == tomado_) return 1;
  std::string motivos;
  int ultimo = ENOENT;
  const auto pasar = [&](const plataforma::Ruta& ruta, int numero, const char* motivo) {
    if (!motivos.empty()) motivos += "; ";
    motivos += ruta.string() + ": " + (motivo != nullptr ? motivo : std::strerror(numero));
    ultimo = numero;
  };
  for (const auto& [ruta, propia] : plataforma::archivosCandado(descripcion_, situacion_, identificador)) {
    // Only a folder that this user alone can write (the program's own is made, private, when
    // missing); the file is made in the folder that was checked, whatever its path shows later.
    const archivos::CarpetaPrivada carpeta = archivos::abrirCarpetaPrivada(ruta.parent_path(), propia);
    if (!carpeta.carpeta) {
      pasar(ruta.parent_path(), carpeta.numero, carpeta.motivo.c_str());
      continue;
    }
    // Close-on-exec: a browser started through the menu must not inherit, and keep, the lock.
    // No-follow: a link at the name is nothing of ours.
    const int fd = ::openat(carpeta.carpeta.fd(), ruta.filename().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      pasar(ruta, errno, nullptr);
      continue;
    }
    // Only a lock file of our own user counts: another user holding one would otherwise keep the
    // agent from ever starting.
    struct stat datos {};
    if (::fstat(fd, &datos) != 0 || datos.st_uid != ::geteuid()) {
      ::close(fd);
      pasar(ruta, EPERM, "es de otro usuario");
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      tomado_ = identificador;
      archivo_ = ruta;
      return 1;
    }
    const int numero = errno;
    ::close(fd);
    if (numero == EWOULDBLOCK) {
      archivo_ = ruta;
      return 2;
    }
    pasar(ruta, numero, nullptr);
  }
  throw Error("candado", ultimo, "no se pudo crear el archivo de bloqueo (" + motivos + ")");
}

}  // namespace rq
