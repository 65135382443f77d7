#include "reader/fallos.h"

#include <algorithm>

#include "meter/usb.h"

namespace rq {

namespace {

// The permission case from what the transport found out. The rule gives the device to the user at
// the computer through the node's access list: naming nobody, it has not acted on this
// attachment (the meter was plugged in before the rule was there); naming only others, the
// device is theirs.
Rivivu::Causa sinPermiso(const std::optional<HechosApertura>& hechos) {
  using Causa = Rivivu::Causa;
  if (!hechos || !hechos->reglaInstalada) return Causa::sinPermiso;
  if (!*hechos->reglaInstalada) return Causa::sinRegla;
  if (!hechos->usuariosAcl) return Causa::sinPermiso;
  const std::vector<unsigned>& usuarios = *hechos->usuariosAcl;
  if (usuarios.empty()) return Causa::reenchufar;
  if (std::find(usuarios.begin(), usuarios.end(), hechos->usuario) == usuarios.end()) return Causa::otraSesion;
  return Causa::sinPermiso;
}

}  // namespace

std::string mensajeDeFallo(const ErrorMedidor* error, const plataforma::Descripcion& descripcion) {
  using Causa = Rivivu::Causa;
  const plataforma::Textos& t = descripcion.textos;
  switch (causaDeFallo(error)) {
    case Causa::sinPermiso: return t.sinPermiso;
    case Causa::sinRegla: return t.sinRegla;
    case Causa::reenchufar: return t.sinAcceso;
    case Causa::otraSesion: return t.otraSesion;
    case Causa::ocupado: {
      const std::optional<HechosApertura>& hechos = error->causa()->hechos;
      if (hechos && hechos->ocupante) return plataforma::completar(t.ocupadoPor, "programa", *hechos->ocupante);
      return t.ocupado;
    }
    default: return std::string(mensajesFallo::lnk);
  }
}

Rivivu::Causa causaDeFallo(const ErrorMedidor* error) {
  using Causa = Rivivu::Causa;
  if (error == nullptr || error->caso() != ErrorMedidor::Caso::noAbre || !error->causa()) return Causa::esperandoLnk;
  const ErrorMedidor::Causa& causa = *error->causa();
  if (causa.dominio != "usb") return Causa::esperandoLnk;
  if (causa.codigo == usb::codigoSinPermiso) return sinPermiso(causa.hechos);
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
