#include "app/inicio.h"

#include <exception>
#include <string_view>

#include "platform/configuracion.h"

namespace rq::Inicio {

static_assert(std::string_view(etiqueta) == std::string_view(configuracion::identificador),
              "the login label is the application identifier");

archivos::Ruta archivo(const Descripcion& d) { return plataforma::rutaInicio(d, plataforma::actual()); }

std::optional<std::string> entrada(const Descripcion& d) {
  std::optional<std::string> texto = archivos::leerUtf8(archivo(d));
  if (texto && texto->empty()) return std::nullopt;
  return texto;
}

bool activo(const Descripcion& d) { return entrada(d).has_value(); }

Escritura activar(const std::optional<std::string>& ejecutable, const Descripcion& d) {
  if (!ejecutable.has_value() || ejecutable->empty()) return {false, "no se sabe la ruta del programa"};
  try {
    const std::string contenido = plataforma::contenidoInicio(d, *ejecutable);
    const archivos::Ruta ruta = archivo(d);
    archivos::crearCarpetas(ruta.parent_path());
    archivos::escribirAtomico(ruta, contenido);
    return {true, {}};
  } catch (const std::exception& error) {
    return {false, error.what()};
  }
}

void desactivar(const Descripcion& d) noexcept {
  try {
    archivos::eliminar(archivo(d));
  } catch (...) {
    // A file that is already gone, or cannot be removed, shows as the check mark it gives.
  }
}

}  // namespace rq::Inicio
