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
// ~/Library/LaunchAgents/com.tarsen.rivivu-quibel.plist. On Windows the "file" is the value
// "Rivivu Quibel" of this user's Run key (HKEY_CURRENT_USER, Software, Microsoft, Windows,
// CurrentVersion, Run), a command line with the login start's mark; the computer's Run key
// (HKEY_LOCAL_MACHINE) is the system's entry, and a value of the same name that Windows' Startup
// settings wrote under Explorer's StartupApproved, Run turns either off. Every operation works on the active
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
// Whether the agent will start at this user's next login, read from the files: the system's
// entry (plataforma::rutasInicioSistema) and the user's own, entrada() (see decidir()).
bool activo(const Descripcion& d = plataforma::activa());

// What one login start file says: absent (or unusable, as entrada() counts it), starting the
// agent, or turned off (a desktop entry with Hidden=true or X-GNOME-Autostart-enabled=false; a
// launchd file is not read).
enum class Entrada { ausente, encendida, apagada };
Entrada leerEntrada(const std::optional<std::string>& texto, const Descripcion& d = plataforma::activa());

// What a Run value and the Startup settings' value beside it say: absent without a Run value (or
// with an empty one), turned off where the settings' value says so (plataforma::aprobacionApagada),
// starting the agent otherwise.
Entrada leerValorRegistro(const std::optional<std::string>& valor, const std::optional<std::string>& aprobacion);

// What the menu's toggle does to the user's file.
enum class Paso {
  escribir,  // write the user's entry that starts the agent
  apagar,    // write the user's entry marked turned off, hiding the system's
  eliminar,  // remove the user's entry
};
struct Decision {
  bool marcado;   // the agent will start at login: the menu's check mark
  Paso alternar;  // what the toggle does
  bool operator==(const Decision&) const = default;
};
// The check mark and the toggle's step, from the system's entry and the user's. The user's own
// file overrides the system's of the same name; a system entry that is turned off counts as
// absent. Without a system entry the user's file alone decides, as it always has.
Decision decidir(Entrada sistema, Entrada usuario);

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

// Turns the login start on where the check mark is off (the toggle, and a start by hand): the
// step decidir() gives; nothing where it is on. Not written, and said why, as activar().
Escritura encender(const std::optional<std::string>& ejecutable, const Descripcion& d = plataforma::activa());
// Turns it off where the check mark is on: removes the user's entry, or, where the system's
// entry starts the agent, writes the user's entry marked turned off. Nothing where it is off.
Escritura apagar(const std::optional<std::string>& ejecutable, const Descripcion& d = plataforma::activa());

}  // namespace rq::Inicio
