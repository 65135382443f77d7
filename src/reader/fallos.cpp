#include "reader/fallos.h"

#include <algorithm>

#include "meter/usb.h"

namespace rq {

namespace {

std::string sinPermiso(const plataforma::Textos& t, const std::optional<HechosApertura>& hechos) {
  if (!hechos || !hechos->reglaInstalada) return t.sinPermiso;
  if (!*hechos->reglaInstalada) return t.sinRegla;
  if (!hechos->usuariosAcl) return t.sinPermiso;
  const std::vector<unsigned>& usuarios = *hechos->usuariosAcl;
  // The rule gives the device to the user at the computer through the node's access list: naming
  // nobody, it has not acted on this attachment; naming others only, the device is theirs.
  if (usuarios.empty()) return t.sinAcceso;
  if (std::find(usuarios.begin(), usuarios.end(), hechos->usuario) == usuarios.end()) return t.otraSesion;
  return t.sinPermiso;
}

}  // namespace

std::string mensajeDeFallo(const ErrorMedidor* error, const plataforma::Descripcion& descripcion) {
  if (error == nullptr || error->caso() != ErrorMedidor::Caso::noAbre || !error->causa()) {
    return std::string(mensajesFallo::lnk);
  }
  const ErrorMedidor::Causa& causa = *error->causa();
  const plataforma::Textos& t = descripcion.textos;
  if (causa.dominio != "usb") return std::string(mensajesFallo::lnk);
  if (causa.codigo == usb::codigoSinPermiso) return sinPermiso(t, causa.hechos);
  if (causa.codigo == usb::codigoOcupado) {
    if (causa.hechos && causa.hechos->ocupante) return plataforma::completar(t.ocupadoPor, "programa", *causa.hechos->ocupante);
    return t.ocupado;
  }
  return std::string(mensajesFallo::lnk);
}

}  // namespace rq
