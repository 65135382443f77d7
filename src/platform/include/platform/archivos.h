// Files and folders. Failures that callers must see are thrown as rq::Error (domain "archivo",
// the errno value as code, a description naming the path and the reason).
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rq::archivos {

using Ruta = std::filesystem::path;

// A path from UTF-8 text, and a path as UTF-8 text: every text of the program is UTF-8. On Linux
// and macOS the same as Ruta(texto) and ruta.string(); on Windows, where a path holds UTF-16 and
// its narrow forms are not UTF-8, a path named with text (a user's folder "José", say) needs them.
Ruta rutaUtf8(std::string_view texto);
std::string textoUtf8(const Ruta& ruta);

// The current user's home folder: $HOME, else the password database.
Ruta carpetaPersonal();

// Windows' known folders: the user's local application data (FOLDERID_LocalAppData) and the
// programs folder for every user (FOLDERID_ProgramFiles); nothing on other systems.
std::optional<Ruta> carpetaDatosLocales();
std::optional<Ruta> carpetaProgramas();

// Whether anything (a file, a folder, a dangling link) is at `ruta`.
bool existe(const Ruta& ruta);
// Creates `ruta` and its missing parents; an existing folder is no error.
void crearCarpetas(const Ruta& ruta);
// Removes the file at `ruta`; a missing file is an error.
void eliminar(const Ruta& ruta);
// Whether something other than a regular file (a FIFO, a device, a socket, a folder) is at
// `ruta`, following symbolic links; false when nothing is there.
bool otraCosaQueUnArchivo(const Ruta& ruta);
// The whole file as text; nothing when it is missing, unreadable, not a regular file or not
// valid UTF-8. Never blocks on a FIFO or a device at the path.
std::optional<std::string> leerUtf8(const Ruta& ruta);
// The end of a file: its last bytes, and whether they begin at the file's start.
struct Final {
  std::string bytes;
  bool desdeElPrincipio = true;
};
// At most the last `maximo` bytes of the regular file at `ruta`, read from there (the rest of the
// file is never read, however large); nothing when it is missing, unreadable or not a regular
// file. Never blocks on a FIFO or a device at the path.
std::optional<Final> leerFinal(const Ruta& ruta, std::size_t maximo);
// The same from a file open for reading as `fd` (left open).
std::optional<Final> leerFinal(int fd, std::size_t maximo);
// A folder held open: what is made in it through this handle (carpeta.fd() with openat and its
// kin, escribirAtomico below) stays in it even when its path is changed meanwhile, another
// folder or a link put in its place. Closed with the object.
class CarpetaAbierta {
 public:
  CarpetaAbierta() = default;
  CarpetaAbierta(int fd, Ruta ruta) : fd_(fd), ruta_(std::move(ruta)) {}
  ~CarpetaAbierta();
  CarpetaAbierta(CarpetaAbierta&& otra) noexcept : fd_(std::exchange(otra.fd_, -1)), ruta_(std::move(otra.ruta_)) {}
  CarpetaAbierta& operator=(CarpetaAbierta&& otra) noexcept;
  CarpetaAbierta(const CarpetaAbierta&) = delete;
  CarpetaAbierta& operator=(const CarpetaAbierta&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Where it was when it was opened (for messages).
  const Ruta& ruta() const { return ruta_; }

 private:
  int fd_ = -1;
  Ruta ruta_;
};

// A folder that only this user can write, opened, or why `ruta` is none.
struct CarpetaPrivada {
  CarpetaAbierta carpeta;  // empty when refused
  int numero = 0;          // when refused: the errno value (EPERM for a folder that is no such place)
  std::string motivo;      // when refused: why, in Spanish ("es un enlace", "la carpeta es de otro usuario", …)
  // Refused because something is at the path that others could reach (a link, not a folder,
  // another user's, writable by others), not because the system could not make or open it.
  bool expuesta = false;
};
// Opens `ruta` when it is a folder of this user's, not a symbolic link, that neither its group nor
// others can write: a place where no other user can plant, swap or read what is made in it. The
// check is made on the folder opened, so a swap of the path right after it changes nothing for
// whoever uses the handle. With `crear`, a missing folder is made first, mode 0700 (its missing
// parents as usual).
CarpetaPrivada abrirCarpetaPrivada(const Ruta& ruta, bool crear);

// Writes a temporary file in the same folder, flushes it to disk and renames it over `ruta`:
// readers see the old content or the new one, never part of either. The temporary file has no
// name while it is written (where the file system allows), so a crash then leaves nothing; one
// left by a crash just before the rename (".<name>.<number>.tmp", untouched for 10 minutes) is
// removed by the next write of `ruta`.
void escribirAtomico(const Ruta& ruta, std::string_view contenido);
// The same for the file `nombre` in a folder held open: the temporary file, the leftovers looked
// for and the rename all stay in that folder.
void escribirAtomico(const CarpetaAbierta& carpeta, const std::string& nombre, std::string_view contenido);
// A file in a folder held open, opened to read its end and to add lines at it: the activity log's.
// Its Ficha tells one file from another (a file put in its place) and says its size.
class ArchivoAnexable {
 public:
  struct Ficha {
    std::uint64_t dispositivo = 0;  // the device (Windows: the volume)
    std::uint64_t nodo = 0;         // the file on it (inode; Windows: the file index)
    std::uint64_t largo = 0;        // its size in bytes
    bool operator==(const Ficha&) const = default;
  };
  // Opens `nombre` in `carpeta`, made when missing, for reading and writing at its end. Empty
  // when something other than a regular file is there or it cannot be opened; `sinCarpeta` tells
  // whether that is because the folder itself is gone.
  static ArchivoAnexable abrir(const CarpetaAbierta& carpeta, const std::string& nombre, bool& sinCarpeta);
  ArchivoAnexable() = default;
  ~ArchivoAnexable();
  ArchivoAnexable(ArchivoAnexable&& otro) noexcept : fd_(std::exchange(otro.fd_, -1)) {}
  ArchivoAnexable& operator=(ArchivoAnexable&&) = delete;
  ArchivoAnexable(const ArchivoAnexable&) = delete;
  ArchivoAnexable& operator=(const ArchivoAnexable&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  // Its identity and size now; nothing when it is no regular file.
  std::optional<Ficha> ficha() const;
  // At most its last `maximo` bytes (see leerFinal).
  std::optional<Final> final(std::size_t maximo) const;
  // Writes `linea` at its end in one write; a write that falls short (a full disk) is taken back
  // to `largo` bytes, so the file never ends in part of a line. Whether the whole line is there.
  bool anadir(std::uint64_t largo, const std::string& linea);

 private:
  explicit ArchivoAnexable(int fd) : fd_(fd) {}
  int fd_ = -1;  // a descriptor (Windows: a handle, which fits in 32 bits)
};
// The Ficha of the regular file `nombre` in `carpeta`; nothing for anything else or nothing there.
std::optional<ArchivoAnexable::Ficha> fichaEn(const CarpetaAbierta& carpeta, const std::string& nombre);
// Whether something other than a regular file (a folder, a FIFO, a device) is at `nombre` in
// `carpeta`.
bool otraCosaEn(const CarpetaAbierta& carpeta, const std::string& nombre);

// Truncates or creates `ruta` and writes `contenido` into it.
void escribirPlano(const Ruta& ruta, std::string_view contenido);

}  // namespace rq::archivos
