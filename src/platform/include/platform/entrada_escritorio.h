// Writing the freedesktop.org desktop entry of an XDG autostart start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rq {

// An autostart entry named `nombre` whose Exec starts `ejecutable` with the one argument
// `argumento` (a plain word such as "--al-iniciar-sesion": letters, digits, '-'), the mark of a
// start at login, and whose TryExec names `ejecutable`, so that it is skipped once the program is
// gone. Throws rq::Error when the path is not valid UTF-8 or holds a control character other than
// tab, line feed and carriage return (a desktop entry cannot carry them).
std::string entradaAutostart(std::string_view nombre, std::string_view ejecutable, std::string_view argumento);

}  // namespace rq

namespace rq {

// Whether a desktop entry's text turns its autostart off, read the way GLib's key-file parser
// (which the desktops use) reads it: in the [Desktop Entry] group, Hidden=true (the XDG
// autostart standard's "treat as deleted") or X-GNOME-Autostart-enabled=false (what GNOME's
// tools write). Booleans are "true"/"1" and "false"/"0"; any other value counts as unset.
bool autostartApagado(std::string_view texto);

// The program a desktop entry's TryExec names (its value, escapes undone), which the desktops
// look for before they start the entry; nothing when the entry has none or it is empty.
std::optional<std::string> autostartTryExec(std::string_view texto);

}  // namespace rq
