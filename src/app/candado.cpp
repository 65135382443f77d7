#include "app/candado.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/error.h"

namespace rq {
namespace {

// Why `carpeta` is no place for the lock, or nothing when it is a folder that only this user
// can write: this user's, not a link, not writable by group or others. The program's own folder
// is made first (mode 0700, with its missing parents) when missing. Sets `numero` on failure.
const char* noEsPrivada(const plataforma::Ruta& carpeta, bool propia, int& numero) {
  if (propia) {
    std::error_code error;
    std::filesystem::create_directories(carpeta.parent_path(), error);
    if (::mkdir(carpeta.c_str(), 0700) != 0 && errno != EEXIST) {
      numero = errno;
      return std::strerror(numero);
    }
  }
  struct stat datos {};
  if (::lstat(carpeta.c_str(), &datos) != 0) {
    numero = errno;
    return std::strerror(numero);
  }
  numero = EPERM;
  if (!S_ISDIR(datos.st_mode)) return S_ISLNK(datos.st_mode) ? "es un enlace" : "no es una carpeta";
  if (datos.st_uid != ::geteuid()) return "la carpeta es de otro usuario";
  if ((datos.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "otros usuarios pueden escribir en la carpeta";
  return nullptr;
}

}  // namespace

CandadoInstancia::CandadoInstancia(plataforma::Situacion situacion, plataforma::Descripcion descripcion)
    : situacion_(std::move(situacion)), descripcion_(std::move(descripcion)) {}

std::optional<plataforma::Ruta> CandadoInstancia::carpetaPropia() const {
  for (const auto& [ruta, propia] : plataforma::archivosCandado(descripcion_, situacion_, "x")) {
    int numero = 0;
    if (propia && noEsPrivada(ruta.parent_path(), true, numero) == nullptr) return ruta.parent_path();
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
    int numeroCarpeta = 0;
    if (const char* motivo = noEsPrivada(ruta.parent_path(), propia, numeroCarpeta)) {
      pasar(ruta.parent_path(), numeroCarpeta, motivo);
      continue;
    }
    // Close-on-exec: a browser started through the menu must not inherit, and keep, the lock.
    // No-follow: a link at the name is nothing of ours.
    const int fd = ::open(ruta.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
