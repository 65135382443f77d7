// The login start: the one file that makes the session start the agent at every login, and the
// install-location test for translocated copies.
//
// The file's presence is the only state: present means the login start is on. Where it lives and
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
// Whether the agent will start at this user's next login, read from the files: the system's
// entry (plataforma::Descripcion::inicioSistema) and the user's own (see decidir()).
bool activo(const Descripcion& d = plataforma::activa());

// What one login start file says: absent, starting the agent, or turned off (Hidden=true or
// X-GNOME-Autostart-enabled=false). A file that exists but cannot be read starts the agent, as
// its mere presence does on a platform whose file is not read at all (launchd's).
enum class Entrada { ausente, encendida, apagada };
Entrada leerEntrada(const archivos::Ruta& ruta, const Descripcion& d = plataforma::activa());

// What the menu's toggle does to the user's file.
enum class Paso {
  escribir,  // write the user's entry that starts the agent
  apagar,    // write the user's entry marked turned off, hiding the system's
  eliminar,  // remove the user's entry
};
struct Decision {
  bool marcado;  // the agent will start at login: the menu's check mark
  Paso alternar; // what the toggle does
  bool operator==(const Decision&) const = default;
};
// The check mark and the toggle's step, from the system's entry and the user's. The user's own
// file overrides the system's of the same name; a system entry that is turned off counts as
// absent. Without a system entry the user's file alone decides, as it always has.
Decision decidir(Entrada sistema, Entrada usuario);

// Turns the login start on where it is off (the start by hand does): the toggle's step when the
// check mark is off, nothing when it is on. Throws as activar() does.
void encender(const std::optional<std::string>& ejecutable, const Descripcion& d = plataforma::activa());
// The menu's toggle: carries out decidir()'s step. Throws as activar() does.
void alternar(const std::optional<std::string>& ejecutable, const Descripcion& d = plataforma::activa());

// Writes the file naming `ejecutable`. Without an executable path it does nothing and throws
// nothing. Throws rq::Error when the folder cannot be
// created, the path cannot be written into the file, or the file cannot be written. An existing
// file is replaced.
void activar(const std::optional<std::string>& ejecutable, const Descripcion& d = plataforma::activa());
// Removes the file; every error (a missing file among them) is dropped.
void desactivar(const Descripcion& d = plataforma::activa()) noexcept;
// Writes the user's file marked turned off, which hides the system's entry for this user. Without
// an executable path it does nothing; throws as activar() does.
void apagar(const std::optional<std::string>& ejecutable, const Descripcion& d = plataforma::activa());

// Whether the program's folder is a translocated copy ("/AppTranslocation/" anywhere in it).
bool trasladada();
bool trasladada(std::string_view rutaBundle, const Descripcion& d = plataforma::activa());

}  // namespace rq::Inicio
