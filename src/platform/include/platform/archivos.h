// Files and folders. Failures that callers must see are thrown as rq::Error (domain "archivo",
// the errno value as code, a description naming the path and the reason).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rq::archivos {

using Ruta = std::filesystem::path;

// A path from UTF-8 text, and a path as UTF-8 text: every text of the program is UTF-8. On Linux
// and macOS the same as Ruta(texto) and ruta.string(); on Windows, where a path holds UTF-16 and
// its narrow forms are not UTF-8, a path named with text (a user's folder "José", say) needs them.
Ruta rutaUtf8(std::string_view texto);
std::string textoUtf8(const Ruta& ruta);

// The current user's home folder: $HOME, else the password database.
Ruta carpetaPersonal();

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
// Writes a temporary file in the same folder, flushes it to disk and renames it over `ruta`:
// readers see the old content or the new one, never part of either. The temporary file has no
// name while it is written (where the file system allows), so a crash then leaves nothing; one
// left by a crash just before the rename (".<name>.<number>.tmp", untouched for 10 minutes) is
// removed by the next write of `ruta`.
void escribirAtomico(const Ruta& ruta, std::string_view contenido);
// Truncates or creates `ruta` and writes `contenido` into it.
void escribirPlano(const Ruta& ruta, std::string_view contenido);

}  // namespace rq::archivos
