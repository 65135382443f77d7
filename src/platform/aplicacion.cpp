#include "platform/aplicacion.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/configuracion.h"

namespace rq::aplicacion {

Informacion propia() {
  Informacion info;
  if (std::string_view(configuracion::version).size() > 0) info.versionCorta = configuracion::version;
  info.identificador = configuracion::identificador;
  std::error_code error;
  const std::filesystem::path ejecutable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && ejecutable.is_absolute()) {
    info.rutaEjecutable = ejecutable.string();
    info.rutaBundle = ejecutable.parent_path().string();
  }
  return info;
}

std::optional<std::string> entorno(const char* nombre) {
  const char* valor = std::getenv(nombre);
  if (valor == nullptr) return std::nullopt;
  return std::string(valor);
}

}  // namespace rq::aplicacion
