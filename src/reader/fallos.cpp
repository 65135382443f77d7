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

Rivivu::Causa causaDeFallo(const ErrorMedidor* error) {
  using Causa = Rivivu::Causa;
  if (error == nullptr || error->caso() != ErrorMedidor::Caso::noAbre || !error->causa()) return Causa::esperandoLnk;
  const ErrorMedidor::Causa& causa = *error->causa();
  if (causa.dominio != "usb") return Causa::esperandoLnk;
  if (causa.codigo == usb::codigoSinPermiso) return Causa::sinPermiso;
  if (causa.codigo == usb::codigoOcupado) return Causa::ocupado;
  return Causa::esperandoLnk;
}

Rivivu::Causa causaDelEstado(Rivivu::Estado estado, bool conectado, bool leidaOk, Rivivu::Causa ultimoFallo) {
  using Causa = Rivivu::Causa;
  switch (estado) {
    case Rivivu::Estado::listo:
      return Causa::lista;
    case Rivivu::Estado::leyendo:
      return Causa::leyendo;
    case Rivivu::Estado::error:
      return ultimoFallo;
    case Rivivu::Estado::esperando:
      break;
  }
  if (!conectado) return Causa::desenchufado;
  return leidaOk ? Causa::yaLeido : Causa::leyendo;
}

std::string_view texto(Rivivu::Causa causa) {
  using Causa = Rivivu::Causa;
  switch (causa) {
    case Causa::desenchufado:
      return "desenchufado";
    case Causa::leyendo:
      return "leyendo";
    case Causa::lista:
      return "lista";
    case Causa::yaLeido:
      return "ya_leido";
    case Causa::esperandoLnk:
      return "esperando_lnk";
    case Causa::sinPermiso:
      return "sin_permiso";
    case Causa::sinRegla:
      return "sin_regla";
    case Causa::reenchufar:
      return "reenchufar";
    case Causa::otraSesion:
      return "otra_sesion";
    case Causa::ocupado:
      return "ocupado";
    case Causa::enOtraSesion:
      return "en_otra_sesion";
  }
  return "";
}

}  // namespace rq
