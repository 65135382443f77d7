// Files and folders. Failures that callers must see are thrown as rq::Error (domain "archivo",
// the errno value as code, a description naming the path and the reason).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rq::archivos {

using Ruta = std::filesystem::path;

// The current user's home folder: $HOME, else the password database.
Ruta carpetaPersonal();

// Whether anything (a file, a folder, a dangling link) is at `ruta`.
bool existe(const Ruta& ruta);
// Creates `ruta` and its missing parents; an existing folder is no error.
void crearCarpetas(const Ruta& ruta);
// Removes the file at `ruta`; a missing file is an error.
void eliminar(const Ruta& ruta);
// The whole file as text; nothing when it is missing, unreadable or not valid UTF-8.
std::optional<std::string> leerUtf8(const Ruta& ruta);
// Writes a temporary file in the same folder, flushes it to disk and renames it over `ruta`:
// readers see the old content or the new one, never part of either.
void escribirAtomico(const Ruta& ruta, std::string_view contenido);
// Truncates or creates `ruta` and writes `contenido` into it.
void escribirPlano(const Ruta& ruta, std::string_view contenido);

}  // namespace rq::archivos
