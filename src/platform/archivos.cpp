#include "platform/archivos.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/error.h"
#include "platform/texto.h"

namespace rq::archivos {
namespace {

[[noreturn]] void fallar(const char* que, const Ruta& ruta, int numero) {
  throw Error("archivo", numero, std::string(que) + " " + ruta.string() + ": " + std::strerror(numero));
}

std::optional<Ruta> variable(const char* nombre) {
  const char* valor = std::getenv(nombre);
  // The XDG rules ignore relative paths, and an empty value means "not set".
  if (valor == nullptr || valor[0] != '/') return std::nullopt;
  return Ruta(valor);
}

// Writes all of `contenido` to `fd`, going on after short writes and interruptions.
void escribirTodo(int fd, std::string_view contenido, const Ruta& ruta) {
  while (!contenido.empty()) {
    const ssize_t escrito = ::write(fd, contenido.data(), contenido.size());
    if (escrito < 0) {
      if (errno == EINTR) continue;
      const int numero = errno;
      ::close(fd);
      fallar("no se pudo escribir", ruta, numero);
    }
    contenido.remove_prefix(static_cast<std::size_t>(escrito));
  }
}

}  // namespace

Ruta carpetaPersonal() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return Ruta(home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return Ruta(pw->pw_dir);
  return Ruta("/");
}

Ruta carpetaEstado() { return variable("XDG_STATE_HOME").value_or(carpetaPersonal() / ".local" / "state"); }
Ruta carpetaConfig() { return variable("XDG_CONFIG_HOME").value_or(carpetaPersonal() / ".config"); }
Ruta carpetaEjecucion() {
  if (auto ruta = variable("XDG_RUNTIME_DIR")) return *ruta;
  std::error_code error;
  Ruta temporal = std::filesystem::temp_directory_path(error);
  return error ? Ruta("/tmp") : temporal;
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

std::optional<std::string> leerUtf8(const Ruta& ruta) {
  std::ifstream archivo(ruta, std::ios::binary);
  if (!archivo) return std::nullopt;
  std::ostringstream contenido;
  contenido << archivo.rdbuf();
  if (archivo.bad()) return std::nullopt;
  std::string texto = std::move(contenido).str();
  if (!utf8Valido(texto)) return std::nullopt;
  return texto;
}

void escribirAtomico(const Ruta& ruta, std::string_view contenido) {
  // A unique temporary name in the same folder, so the rename stays within one file system.
  thread_local std::mt19937_64 azar{std::random_device{}()};
  // The name is appended piece by piece: GCC 12 at -O3 inlines `"." + std::string&&` into a
  // memcpy and then warns, falsely, that it may overlap itself (-Wrestrict); the text is the same.
  std::string nombre = ".";
  nombre += ruta.filename().string();
  nombre += '.';
  nombre += std::to_string(azar());
  nombre += ".tmp";
  const Ruta temporal = ruta.parent_path() / nombre;
  const int fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fallar("no se pudo crear", temporal, errno);
  try {
    escribirTodo(fd, contenido, temporal);
  } catch (...) {
    ::unlink(temporal.c_str());
    throw;
  }
  // The descriptor is closed whether or not the flush worked.
  const int sincronizado = ::fsync(fd) == 0 ? 0 : errno;
  const int cerrado = ::close(fd) == 0 ? 0 : errno;
  if (sincronizado != 0 || cerrado != 0) {
    ::unlink(temporal.c_str());
    fallar("no se pudo guardar", temporal, sincronizado != 0 ? sincronizado : cerrado);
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
  escribirTodo(fd, contenido, ruta);
  if (::close(fd) != 0) fallar("no se pudo cerrar", ruta, errno);
}

}  // namespace rq::archivos
