// What the running process asks of the operating system itself: its executable's path and the
// name of a thread. One backend file per system (proceso_linux.cpp, proceso_macos.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rq::proceso {

// The running executable's full path, or nothing when the system does not tell. Taken once, at
// the first call (the program entry makes it at start), and the same for the whole run: a package
// upgrade that renames a new binary over the running one must not change what the login start
// names.
std::optional<std::string> rutaEjecutable();

// Linux's /proc shows an executable whose file was replaced or removed as "<path> (deleted)";
// the path without that mark names the file now installed there.
inline std::string_view sinMarcaDeBorrado(std::string_view enlace) {
  constexpr std::string_view marca = " (deleted)";
  if (enlace.ends_with(marca)) enlace.remove_suffix(marca.size());
  return enlace;
}

// The user's own temporary folder, when the system keeps one for each user whatever the
// environment says (macOS: confstr(_CS_DARWIN_USER_TEMP_DIR), the folder $TMPDIR names in a
// session); nothing elsewhere.
std::optional<std::string> carpetaTemporalPropia();

// The number of the user this process runs as (its effective uid); 0 on Windows, whose users
// have no numbers (a security identifier names them: dueno::propio).
unsigned numeroDeUsuario();

// Names the calling thread as the system's tools show it; the system may cut the name.
void nombrarEsteHilo(const std::string& nombre);

}  // namespace rq::proceso
