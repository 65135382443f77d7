// The reader's meter access over the real meter operations.
#include "meter/medidor.h"
#include "reader/rivivu.h"

namespace rq {

AccesoMedidor AccesoMedidor::sobre(usb::Bus& bus, Reloj& reloj) {
  AccesoMedidor acceso;
  acceso.buscar = [&bus] { return Medidor::buscar(bus); };
  acceso.idConexion = [](usb::Servicio& servicio) { return Medidor::idConexion(servicio); };
  acceso.leer = [&reloj](usb::Servicio& servicio) { return Medidor::leer(servicio, reloj); };
  return acceso;
}

}  // namespace rq
