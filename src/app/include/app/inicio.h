// The login start: the one file that makes the session start the agent at every login, and the
// install-location test for translocated copies.
//
// The file is the only state: a usable file (a regular file that reads as non-empty text) means
// the login start is on. An empty or unreadable one, such as a write cut short by a full disk
// leaves behind, counts as absent, so it is written again. Where it lives and
// what it holds is the platform's (plataforma::Descripcion): on Linux the XDG autostart entry
// ~/.config/autostart/com.tarsen.rivivu-quibel.desktop ($XDG_CONFIG_HOME when set), whose Exec
// starts the agent with XPC_SERVICE_NAME set to the label, so the agent tells a start at login
// from a start by hand the same way on every platform; on macOS the launchd property list
// ~/Library/LaunchAgents/com.tarsen.rivivu-quibel.plist. Every operation works on the active
// platform unless it is given another description.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/archivos.h"
#include "platform/plataforma.h"

namespace rq::Inicio {

using plataforma::Descripcion;

// The job's label, also the application identifier.
inline constexpr const char* etiqueta = "com.tarsen.rivivu-quibel";

// The login start file, under the current home folder; computed on each use.
archivos::Ruta archivo(const Descripcion& d = plataforma::activa());
// The login start file's text, when archivo() is a usable file (regular, readable as UTF-8, not
// empty); nothing otherwise. The one place the file is read.
std::optional<std::string> entrada(const Descripcion& d = plataforma::activa());
// Whether the login start is on: entrada() gives a file.
bool activo(const Descripcion& d = plataforma::activa());

// What became of writing the file.
struct Escritura {
  bool escrita = false;  // the file now names the executable
  std::string motivo;    // why it was not written, for the log
  explicit operator bool() const { return escrita; }
};
// Writes the file naming `ejecutable`, atomically: whatever was there (a good file, an empty
// one, nothing) stays as it was unless the whole new file took its place. Not written, and said
// why, without an executable path, when the folder cannot be created, the path cannot be put in
// the file or the file cannot be written. An existing file is replaced.
Escritura activar(const std::optional<std::string>& ejecutable, const Descripcion& d = plataforma::activa());
// Removes the file; every error (a missing file among them) is dropped.
void desactivar(const Descripcion& d = plataforma::activa()) noexcept;

}  // namespace rq::Inicio
