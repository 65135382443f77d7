// What the Qt desktop asks of the system it runs on, one backend file per system:
// sistema_qt_linux.cpp (the login session from logind; nothing to activate) and activar_macos.mm
// (AppKit's activation; no logind). Which rows hold where is app/por_plataforma.h's table, and
// each backend states its own. Main thread only.
#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>

namespace rq::sistemaQt {

// Makes this application the active one before an alert. An agent without a Dock icon
// (LSUIElement) is never the active application by itself on macOS, so its alert could open
// behind the window in front; elsewhere the alert raises and activates its own window.
void activarAplicacion();

// Starts following this agent's login session where the system tells which one is at the screen
// (see sesion_qt.h); nothing where it does not, and every agent keeps to itself.
std::optional<bool> seguirSesion(const std::optional<std::string>& idSesion, std::function<void(bool activa)> alCambiar,
                                 QObject* padre);

// Whether user `uid` has a session on this agent's seat, as the session followed under `padre`
// (seguirSesion) tells; nothing where no session is followed.
std::optional<bool> usuarioDelAsiento(unsigned uid, QObject* padre);

}  // namespace rq::sistemaQt
