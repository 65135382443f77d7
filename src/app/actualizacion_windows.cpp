// Windows: the upgrade is the installer's. It asks the running agent to quit once it is idle
// (the desktop's close request) and starts the new version itself, so nothing here watches the
// files or re-executes: `crear` gives no updater, as where the platform cannot watch.
#if !defined(_WIN32)
#error "actualizacion_windows.cpp is the Windows backend"
#endif

#include "app/actualizacion.h"

namespace rq::actualizacion {

class Actualizador::Impl {};

std::string reejecutar(const std::string&, const std::string&) {
  return "en Windows la actualización la hace el instalador";
}

std::unique_ptr<Actualizador> Actualizador::crear(Entorno) { return nullptr; }

Actualizador::~Actualizador() = default;

void Actualizador::revisar() {}

void Actualizador::esperarCola() {}

}  // namespace rq::actualizacion
