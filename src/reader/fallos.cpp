#include "reader/fallos.h"

#include "meter/usb.h"

namespace rq {

std::string_view mensajeDeFallo(const ErrorMedidor* error) {
  if (error == nullptr || error->caso() != ErrorMedidor::Caso::noAbre || !error->causa()) return mensajesFallo::lnk;
  const ErrorMedidor::Causa& causa = *error->causa();
  if (causa.dominio != "usb") return mensajesFallo::lnk;
  if (causa.codigo == usb::codigoSinPermiso) return mensajesFallo::sinPermiso;
  if (causa.codigo == usb::codigoOcupado) return mensajesFallo::ocupado;
  return mensajesFallo::lnk;
}

}  // namespace rq
