#include "app/inicio.h"

#include <string_view>

#include "platform/configuracion.h"

namespace rq::Inicio {

static_assert(std::string_view(etiqueta) == std::string_view(configuracion::identificador),
              "the login label is the application identifier");

archivos::Ruta archivo(const Descripcion& d) { return plataforma::rutaInicio(d, plataforma::actual()); }

bool activo(const Descripcion& d) { return archivos::existe(archivo(d)); }

void activar(const std::optional<std::string>& ejecutable, const Descripcion& d) {
  if (!ejecutable.has_value() || ejecutable->empty()) return;
  const std::string contenido = plataforma::contenidoInicio(d, *ejecutable);
  const archivos::Ruta ruta = archivo(d);
  archivos::crearCarpetas(ruta.parent_path());
  archivos::escribirPlano(ruta, contenido);
}

void desactivar(const Descripcion& d) noexcept {
  try {
    archivos::eliminar(archivo(d));
  } catch (...) {
    // A file that is already gone, or cannot be removed, shows as the check mark it gives.
  }
}

}  // namespace rq::Inicio
