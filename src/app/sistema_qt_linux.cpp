// The Qt desktop's system calls on Linux (sistema_qt.h).
#include "sistema_qt.h"

#include <utility>

#include "app/por_plataforma.h"
#include "sesion_qt.h"

namespace rq::sistemaQt {

static_assert(!porPlataforma::reglas(porPlataforma::Plataforma::gnuLinux).activarAntesDeAlerta);
static_assert(porPlataforma::reglas(porPlataforma::Plataforma::gnuLinux).sesionLogind);

// The alert raises and activates its own window when it is shown.
void activarAplicacion() {}

std::optional<bool> seguirSesion(const std::optional<std::string>& idSesion, std::function<void(bool)> alCambiar,
                                 QObject* padre) {
  return seguirSesionLogind(idSesion, std::move(alCambiar), padre);
}

std::optional<bool> usuarioDelAsiento(unsigned uid, QObject* padre) {
  if (const auto* sesion = padre->findChild<SesionLogind*>()) return sesion->usuarioDelAsiento(uid);
  return std::nullopt;
}

}  // namespace rq::sistemaQt
