#include "platform/archivos.h"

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
#include "archivos_comun.h"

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

// An unnamed file in `carpeta`, open for writing; -1 where the system or the folder's file system
// offers none.
int abrirSinNombre(const Ruta& carpeta) {
#ifdef O_TMPFILE
  return ::open((carpeta.empty() ? Ruta(".") : carpeta).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
#else
  (void)carpeta;
  return -1;
#endif
}

// Gives the unnamed file open as `fd` the name `ruta`, through its /proc entry (which, unlike
// AT_EMPTY_PATH, needs no privilege).
bool nombrar(int fd, const Ruta& ruta) {
#ifdef O_TMPFILE
  const std::string propio = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, propio.c_str(), AT_FDCWD, ruta.c_str(), AT_SYMLINK_FOLLOW) == 0;
#else
  // Where there are no unnamed files (abrirSinNombre gives none) there is none to name.
  (void)fd;
  (void)ruta;
  return false;
#endif
}

}  // namespace

Ruta carpetaPersonal() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return Ruta(home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return Ruta(pw->pw_dir);
  return Ruta("/");
}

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
  const std::size_t desde = largo > maximo ? largo - maximo : 0;
  Final final{std::string(largo - desde, '\0'), desde == 0};
  std::size_t leidos = 0;
  while (leidos < final.bytes.size()) {
    const ssize_t n = ::pread(fd, final.bytes.data() + leidos, final.bytes.size() - leidos,
                              static_cast<off_t>(desde + leidos));
    if (n == 0) break;  // the file shrank meanwhile
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    leidos += static_cast<std::size_t>(n);
  }
  ::close(fd);
  final.bytes.resize(leidos);
  return final;
}

void escribirAtomico(const Ruta& ruta, std::string_view contenido) {
  comun::limpiarAbandonados(ruta);
  // A unique temporary name in the same folder, so the rename stays within one file system. A
  // name already taken (a leftover, or a forked process that drew the same number) is drawn again.
  thread_local std::mt19937_64 azar{std::random_device{}()};
  Ruta temporal;
  const auto otroNombre = [&] {
    std::string nombre = comun::prefijoTemporal(ruta);
    nombre += std::to_string(azar());
    nombre += ".tmp";
    temporal = ruta.parent_path() / nombre;
  };
  constexpr int intentos = 8;
  otroNombre();

  // Preferably an unnamed file, which a crash while it is written leaves nowhere: it gets the
  // temporary name only once it is complete, for the moment before the rename. Where the folder
  // cannot hold one, or it cannot be named, the file is made under the temporary name instead.
  bool nombrado = false;
  if (const int fd = abrirSinNombre(ruta.parent_path()); fd >= 0) {
    const int guardado = guardarEn(fd, contenido);
    for (int i = 0; guardado == 0 && !nombrado && i < intentos; ++i) {
      nombrado = nombrar(fd, temporal);
      if (!nombrado && errno != EEXIST) break;
      if (!nombrado) otroNombre();
    }
    // The descriptor is closed whatever happened.
    const int cerrado = ::close(fd) == 0 ? 0 : errno;
    if (guardado != 0 || (nombrado && cerrado != 0)) {
      if (nombrado) ::unlink(temporal.c_str());
      fallar("no se pudo guardar", temporal, guardado != 0 ? guardado : cerrado);
    }
  }
  if (!nombrado) {
    int fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    for (int i = 1; fd < 0 && errno == EEXIST && i < intentos; ++i) {
      otroNombre();
      fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0) fallar("no se pudo crear", temporal, errno);
    const int guardado = guardarEn(fd, contenido);
    const int cerrado = ::close(fd) == 0 ? 0 : errno;
    if (guardado != 0 || cerrado != 0) {
      ::unlink(temporal.c_str());
      fallar("no se pudo guardar", temporal, guardado != 0 ? guardado : cerrado);
    }
  }
  if (::rename(temporal.c_str(), ruta.c_str()) != 0) {
    const int numero = errno;
    ::unlink(temporal.c_str());
    fallar("no se pudo reemplazar", ruta, numero);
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

}  // namespace rq::archivos
