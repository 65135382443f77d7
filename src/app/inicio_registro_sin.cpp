// Linux and macOS: no registry. Windows' login start is read as absent here, and cannot be written.
#if !(defined(__linux__) || defined(__APPLE__))
#error "inicio_registro_sin.cpp is for the systems without Windows' registry"
#endif

#include "inicio_registro.h"
#include "platform/error.h"

namespace rq::Inicio::registro {

Valores leer(const plataforma::Descripcion&) { return {}; }

void escribir(const plataforma::Descripcion&, const std::string&) {
  throw Error("inicio", 0, "este sistema no tiene el registro de Windows");
}

void eliminar(const plataforma::Descripcion&) {}

}  // namespace rq::Inicio::registro
