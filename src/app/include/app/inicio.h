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
// Whether anything exists at archivo(); the content is not read.
bool activo(const Descripcion& d = plataforma::activa());

// Writes the file naming `ejecutable`. Without an executable path it does nothing and throws
// nothing. Throws rq::Error when the folder cannot be
// created, the path cannot be written into the file, or the file cannot be written. An existing
// file is replaced.
void activar(const std::optional<std::string>& ejecutable, const Descripcion& d = plataforma::activa());
// Removes the file; every error (a missing file among them) is dropped.
void desactivar(const Descripcion& d = plataforma::activa()) noexcept;

}  // namespace rq::Inicio
