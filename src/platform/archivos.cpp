#include "platform/archivos.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>

#include "platform/error.h"
#include "platform/texto.h"

namespace rq::archivos {
namespace {

[[noreturn]] void fallar(const char* que, const Ruta& ruta, int numero) {
  throw Error("archivo", numero, std::string(que) + " " + ruta.string() + ": " + std::strerror(numero));
}

// Writes all of `contenido` to `fd`, going on after short writes and interruptions; 0 or the
// errno value.
int escribirTodo(int fd, std::string_view contenido) {
  while (!contenido.empty()) {
    const ssize_t escrito = ::write(fd, contenido.data(), contenido.size());
    if (escrito < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    contenido.remove_prefix(static_cast<std::size_t>(escrito));
  }
  return 0;
}

// Writes all of `contenido` to `fd` and flushes it to disk; 0 or the errno value.
int guardarEn(int fd, std::string_view contenido) {
  if (const int numero = escribirTodo(fd, contenido); numero != 0) return numero;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// The temporary files of an atomic write of `ruta` are named "." + its name + "." + a decimal
// number + ".tmp", in its folder.
std::string prefijoTemporal(const std::string& nombre) {
  // Appended piece by piece: GCC 12 at -O3 inlines `"." + std::string&&` into a memcpy and then
  // warns, falsely, that it may overlap itself (-Wrestrict); the text is the same.
  std::string prefijo = ".";
  prefijo += nombre;
  prefijo += '.';
  return prefijo;
}

bool esTemporalDe(const std::string& nombre, const std::string& prefijo) {
  constexpr std::string_view sufijo = ".tmp";
  if (nombre.size() <= prefijo.size() + sufijo.size()) return false;
  if (!nombre.starts_with(prefijo) || !nombre.ends_with(sufijo)) return false;
  for (std::size_t i = prefijo.size(); i < nombre.size() - sufijo.size(); ++i) {
    if (nombre[i] < '0' || nombre[i] > '9') return false;
  }
  return true;
}

// Longer than any write of ours takes: a temporary file of ours untouched for this long belongs to
// a write that never finished (its process died before the rename).
constexpr auto edadDeAbandono = std::chrono::minutes(10);

// Removes what writes of `nombre` in the folder `carpeta` that never finished left behind:
// regular files named exactly as our temporaries for it and older than edadDeAbandono, so that a
// write still under way keeps its own. Anything else in the folder is left alone; failures are
// ignored.
void limpiarAbandonados(int carpeta, const std::string& nombre) {
  const std::string prefijo = prefijoTemporal(nombre);
  const int lista = ::openat(carpeta, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lista < 0) return;
  DIR* dir = ::fdopendir(lista);
  if (dir == nullptr) {
    ::close(lista);
    return;
  }
  const auto limite = std::chrono::system_clock::now() - edadDeAbandono;
  while (const dirent* entrada = ::readdir(dir)) {
    if (!esTemporalDe(entrada->d_name, prefijo)) continue;
    struct stat datos {};
    if (::fstatat(carpeta, entrada->d_name, &datos, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(datos.st_mode)) continue;
    const auto cuando = std::chrono::system_clock::from_time_t(datos.st_mtim.tv_sec);
    if (cuando < limite) ::unlinkat(carpeta, entrada->d_name, 0);
  }
  ::closedir(dir);
}

// An unnamed file in `carpeta`, open for writing; -1 where the system or the folder's file system
// offers none.
int abrirSinNombre(int carpeta) {
#ifdef O_TMPFILE
  return ::openat(carpeta, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
#else
  (void)carpeta;
  return -1;
#endif
}

// Gives the unnamed file open as `fd` the name `nombre` in `carpeta`, through its /proc entry
// (which, unlike AT_EMPTY_PATH, needs no privilege).
bool nombrar(int fd, int carpeta, const std::string& nombre) {
#ifdef O_TMPFILE
  const std::string propio = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, propio.c_str(), carpeta, nombre.c_str(), AT_SYMLINK_FOLLOW) == 0;
#else
  // Where there are no unnamed files (abrirSinNombre gives none) there is none to name.
  (void)fd;
  (void)carpeta;
  (void)nombre;
  return false;
#endif
}

}  // namespace

Ruta carpetaPersonal() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return Ruta(home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return Ruta(pw->pw_dir);
  return Ruta("/");
}

std::optional<Ruta> carpetaDatosLocales() { return std::nullopt; }
std::optional<Ruta> carpetaProgramas() { return std::nullopt; }

bool existe(const Ruta& ruta) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(ruta, error));
}

void crearCarpetas(const Ruta& ruta) {
  std::error_code error;
  std::filesystem::create_directories(ruta, error);
  if (error) fallar("no se pudo crear la carpeta", ruta, error.value());
  if (!std::filesystem::is_directory(ruta, error)) fallar("no se pudo crear la carpeta", ruta, ENOTDIR);
}

void eliminar(const Ruta& ruta) {
  if (::unlink(ruta.c_str()) != 0) fallar("no se pudo borrar", ruta, errno);
}

CarpetaAbierta::~CarpetaAbierta() {
  if (fd_ >= 0) ::close(fd_);
}

CarpetaAbierta& CarpetaAbierta::operator=(CarpetaAbierta&& otra) noexcept {
  if (this != &otra) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(otra.fd_, -1);
    ruta_ = std::move(otra.ruta_);
  }
  return *this;
}

CarpetaPrivada abrirCarpetaPrivada(const Ruta& ruta, bool crear) {
  CarpetaPrivada salida;
  const auto rechazar = [&](int numero, const char* motivo) {
    salida.numero = numero;
    salida.motivo = motivo != nullptr ? motivo : std::strerror(numero);
    salida.expuesta = motivo != nullptr;
    return std::move(salida);
  };
  if (crear) {
    std::error_code error;
    std::filesystem::create_directories(ruta.parent_path(), error);
    if (::mkdir(ruta.c_str(), 0700) != 0 && errno != EEXIST) return rechazar(errno, nullptr);
  }
  // Not followed when it is a link; opened without reading, so nothing at the path can block.
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int numero = errno;
    struct stat datos {};
    if (::lstat(ruta.c_str(), &datos) == 0) {
      if (S_ISLNK(datos.st_mode)) return rechazar(EPERM, "es un enlace");
      if (!S_ISDIR(datos.st_mode)) return rechazar(EPERM, "no es una carpeta");
    }
    return rechazar(numero, nullptr);
  }
  CarpetaAbierta carpeta(fd, ruta);
  struct stat datos {};
  if (::fstat(fd, &datos) != 0) return rechazar(errno, nullptr);
  if (datos.st_uid != ::geteuid()) return rechazar(EPERM, "la carpeta es de otro usuario");
  if ((datos.st_mode & (S_IWGRP | S_IWOTH)) != 0) return rechazar(EPERM, "otros usuarios pueden escribir en la carpeta");
  salida.carpeta = std::move(carpeta);
  return salida;
}

bool otraCosaQueUnArchivo(const Ruta& ruta) {
  struct stat datos {};
  return ::stat(ruta.c_str(), &datos) == 0 && !S_ISREG(datos.st_mode);
}

namespace {

// The regular file at `ruta`, opened for reading, with its size; -1 for anything else. Opened
// without blocking, so a FIFO or a device at the path cannot hold the caller.
int abrirRegular(const Ruta& ruta, std::size_t& largo) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat datos {};
  if (::fstat(fd, &datos) != 0 || !S_ISREG(datos.st_mode)) {
    ::close(fd);
    return -1;
  }
  largo = static_cast<std::size_t>(datos.st_size);
  return fd;
}

}  // namespace

std::optional<std::string> leerUtf8(const Ruta& ruta) {
  std::size_t largo = 0;
  const int fd = abrirRegular(ruta, largo);
  if (fd < 0) return std::nullopt;
  std::string texto;
  char bloque[65536];
  for (;;) {
    const ssize_t leido = ::read(fd, bloque, sizeof bloque);
    if (leido == 0) break;
    if (leido < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    texto.append(bloque, static_cast<std::size_t>(leido));
  }
  ::close(fd);
  if (!utf8Valido(texto)) return std::nullopt;
  return texto;
}

std::optional<Final> leerFinal(const Ruta& ruta, std::size_t maximo) {
  std::size_t largo = 0;
  const int fd = abrirRegular(ruta, largo);
  if (fd < 0) return std::nullopt;
  std::optional<Final> final = leerFinal(fd, maximo);
  ::close(fd);
  return final;
}

std::optional<Final> leerFinal(int fd, std::size_t maximo) {
  struct stat datos {};
  if (::fstat(fd, &datos) != 0) return std::nullopt;
  const auto largo = static_cast<std::size_t>(datos.st_size);
  const std::size_t desde = largo > maximo ? largo - maximo : 0;
  Final final{std::string(largo - desde, '\0'), desde == 0};
  std::size_t leidos = 0;
  while (leidos < final.bytes.size()) {
    const ssize_t n = ::pread(fd, final.bytes.data() + leidos, final.bytes.size() - leidos,
                              static_cast<off_t>(desde + leidos));
    if (n == 0) break;  // the file shrank meanwhile
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    leidos += static_cast<std::size_t>(n);
  }
  final.bytes.resize(leidos);
  return final;
}

void escribirAtomico(const Ruta& ruta, std::string_view contenido) {
  const Ruta carpeta = ruta.parent_path().empty() ? Ruta(".") : ruta.parent_path();
  const int fd = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fallar("no se pudo abrir la carpeta", carpeta, errno);
  escribirAtomico(CarpetaAbierta(fd, carpeta), ruta.filename().string(), contenido);
}

void escribirAtomico(const CarpetaAbierta& carpeta, const std::string& nombre, std::string_view contenido) {
  const int dir = carpeta.fd();
  limpiarAbandonados(dir, nombre);
  // A unique temporary name in the same folder, so the rename stays within one file system. A
  // name already taken (a leftover, or a forked process that drew the same number) is drawn again.
  thread_local std::mt19937_64 azar{std::random_device{}()};
  std::string temporal;
  const auto otroNombre = [&] {
    temporal = prefijoTemporal(nombre);
    temporal += std::to_string(azar());
    temporal += ".tmp";
  };
  const auto ruta = [&](const std::string& n) { return carpeta.ruta() / n; };
  constexpr int intentos = 8;
  otroNombre();

  // Preferably an unnamed file, which a crash while it is written leaves nowhere: it gets the
  // temporary name only once it is complete, for the moment before the rename. Where the folder
  // cannot hold one, or it cannot be named, the file is made under the temporary name instead.
  bool nombrado = false;
  if (const int fd = abrirSinNombre(dir); fd >= 0) {
    const int guardado = guardarEn(fd, contenido);
    for (int i = 0; guardado == 0 && !nombrado && i < intentos; ++i) {
      nombrado = nombrar(fd, dir, temporal);
      if (!nombrado && errno != EEXIST) break;
      if (!nombrado) otroNombre();
    }
    // The descriptor is closed whatever happened.
    const int cerrado = ::close(fd) == 0 ? 0 : errno;
    if (guardado != 0 || (nombrado && cerrado != 0)) {
      if (nombrado) ::unlinkat(dir, temporal.c_str(), 0);
      fallar("no se pudo guardar", ruta(temporal), guardado != 0 ? guardado : cerrado);
    }
  }
  if (!nombrado) {
    int fd = ::openat(dir, temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    for (int i = 1; fd < 0 && errno == EEXIST && i < intentos; ++i) {
      otroNombre();
      fd = ::openat(dir, temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0) fallar("no se pudo crear", ruta(temporal), errno);
    const int guardado = guardarEn(fd, contenido);
    const int cerrado = ::close(fd) == 0 ? 0 : errno;
    if (guardado != 0 || cerrado != 0) {
      ::unlinkat(dir, temporal.c_str(), 0);
      fallar("no se pudo guardar", ruta(temporal), guardado != 0 ? guardado : cerrado);
    }
  }
  if (::renameat(dir, temporal.c_str(), dir, nombre.c_str()) != 0) {
    const int numero = errno;
    ::unlinkat(dir, temporal.c_str(), 0);
    fallar("no se pudo reemplazar", ruta(nombre), numero);
  }
}

void escribirPlano(const Ruta& ruta, std::string_view contenido) {
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fallar("no se pudo abrir", ruta, errno);
  if (const int numero = escribirTodo(fd, contenido); numero != 0) {
    ::close(fd);
    fallar("no se pudo escribir", ruta, numero);
  }
  if (::close(fd) != 0) fallar("no se pudo cerrar", ruta, errno);
}

ArchivoAnexable ArchivoAnexable::abrir(const CarpetaAbierta& carpeta, const std::string& nombre, bool& sinCarpeta) {
  sinCarpeta = false;
  if (otraCosaEn(carpeta, nombre)) return {};
  const int fd = ::openat(carpeta.fd(), nombre.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) sinCarpeta = errno == ENOENT;
  return ArchivoAnexable(fd);
}

ArchivoAnexable::~ArchivoAnexable() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
std::optional<ArchivoAnexable::Ficha> fichaDe(const struct stat& datos) {
  if (!S_ISREG(datos.st_mode)) return std::nullopt;
  return ArchivoAnexable::Ficha{static_cast<std::uint64_t>(datos.st_dev), static_cast<std::uint64_t>(datos.st_ino),
                                static_cast<std::uint64_t>(datos.st_size)};
}
}  // namespace

std::optional<ArchivoAnexable::Ficha> ArchivoAnexable::ficha() const {
  struct stat datos {};
  if (fd_ < 0 || ::fstat(fd_, &datos) != 0) return std::nullopt;
  return fichaDe(datos);
}

std::optional<Final> ArchivoAnexable::final(std::size_t maximo) const {
  if (fd_ < 0) return std::nullopt;
  return leerFinal(fd_, maximo);
}

bool ArchivoAnexable::anadir(std::uint64_t largo, const std::string& linea) {
  ssize_t escrito;
  do {
    escrito = ::write(fd_, linea.data(), linea.size());
  } while (escrito < 0 && errno == EINTR);
  if (escrito == static_cast<ssize_t>(linea.size())) return true;
  if (escrito > 0) {
    while (::ftruncate(fd_, static_cast<off_t>(largo)) != 0 && errno == EINTR) {
    }
  }
  return false;
}

std::optional<ArchivoAnexable::Ficha> fichaEn(const CarpetaAbierta& carpeta, const std::string& nombre) {
  struct stat datos {};
  if (::fstatat(carpeta.fd(), nombre.c_str(), &datos, 0) != 0) return std::nullopt;
  return fichaDe(datos);
}

bool otraCosaEn(const CarpetaAbierta& carpeta, const std::string& nombre) {
  struct stat datos {};
  return ::fstatat(carpeta.fd(), nombre.c_str(), &datos, 0) == 0 && !S_ISREG(datos.st_mode);
}

}  // namespace rq::archivos
