// The Qt desktop's system calls on macOS (sistema_qt.h). Objective-C++ because AppKit has no C
// interface for activating an application; the one call is kept here so that the rest of the
// desktop stays C++. Compiled only into the macOS build.
#include "sistema_qt.h"

#import <AppKit/AppKit.h>

#include "app/por_plataforma.h"

namespace rq::sistemaQt {

static_assert(porPlataforma::reglas(porPlataforma::Plataforma::macos).activarAntesDeAlerta);
static_assert(!porPlataforma::reglas(porPlataforma::Plataforma::macos).sesionLogind);

void activarAplicacion() {
  [NSApp activateIgnoringOtherApps:YES];
}

// No logind: every agent keeps to itself.
std::optional<bool> seguirSesion(const std::optional<std::string>&, std::function<void(bool)>, QObject*) {
  return std::nullopt;
}

std::optional<bool> usuarioDelAsiento(unsigned, QObject*) { return std::nullopt; }

}  // namespace rq::sistemaQt
