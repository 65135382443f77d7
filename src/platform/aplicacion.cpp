#include "platform/aplicacion.h"

#include <cstdlib>
#include <string_view>

#include "platform/configuracion.h"
#include "platform/plataforma.h"
#include "platform/proceso.h"

namespace rq::aplicacion {

Informacion propia() {
  Informacion info;
  if (std::string_view(configuracion::version).size() > 0) info.versionCorta = configuracion::version;
  info.identificador = configuracion::identificador;
  info.rutaEjecutable = proceso::rutaEjecutable();
  if (info.rutaEjecutable) info.rutaBundle = plataforma::carpetaPrograma(plataforma::activa(), *info.rutaEjecutable);
  return info;
}

std::optional<std::string> entorno(const char* nombre) {
  const char* valor = std::getenv(nombre);
  if (valor == nullptr) return std::nullopt;
  return std::string(valor);
}

}  // namespace rq::aplicacion
