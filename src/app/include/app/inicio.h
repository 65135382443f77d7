// The login start: the one file that makes the session start the agent at every login, and the
// install-location test for translocated copies.
//
// The file's presence is the only state: present means the login start is on. On Linux the file
// is the XDG autostart entry ~/.config/autostart/com.tarsen.rivivu-quibel.desktop ($XDG_CONFIG_HOME
// when set), whose Exec starts the agent with XPC_SERVICE_NAME set to the label, so the agent
// tells a start at login from a start by hand the same way on every platform. On macOS it is the
// launchd property list ~/Library/LaunchAgents/com.tarsen.rivivu-quibel.plist, built here too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/archivos.h"

namespace rq::Inicio {

// The job's label, also the application identifier.
inline constexpr const char* etiqueta = "com.tarsen.rivivu-quibel";

// The login agent's file for this platform, computed on each use.
archivos::Ruta plist();
// Whether anything exists at plist(); the content is not read.
bool activo();

// Writes the file naming the running executable. Without an executable path it does nothing and
// throws nothing. Throws rq::Error when the folder cannot be created, the path cannot be written
// into the file, or the file cannot be written. An existing file is replaced.
void activar();
void activar(const std::optional<std::string>& ejecutable);
// Removes the file; every error (a missing file among them) is dropped.
void desactivar() noexcept;

// Whether the bundle path contains "/AppTranslocation/" anywhere (case-sensitive).
bool trasladada();
bool trasladada(std::string_view rutaBundle);

// The XDG autostart entry that starts `ejecutable` with XPC_SERVICE_NAME set to the label.
// Throws rq::Error when the path is not valid UTF-8 or holds a control character other than
// tab, line feed and carriage return (a desktop entry cannot carry them).
std::string entradaAutostart(std::string_view ejecutable);
// The launchd property list: Label, ProgramArguments (the executable), RunAtLoad true,
// KeepAlive false, ProcessType "Interactive"; XML, version 1.0.
std::string propiedadesLaunchd(std::string_view ejecutable);
// Where launchd reads it: ~/Library/LaunchAgents/<etiqueta>.plist.
archivos::Ruta rutaLaunchd();

}  // namespace rq::Inicio
