// macOS: hidapi names a HID device by its I/O registry entry ("DevSrvsID:<entry ID>"), which is
// new at every attachment; an open that the system refuses says why in the status that hidapi
// writes into its error text.
#include <unistd.h>

#include "meter/detalle/hid.h"

namespace rq::usb::hid {

Datos datosDe(const std::string& ruta, int) { return {ruta, {}, {}}; }

Fallo falloAlAbrir(const Datos&, const std::string& errorHidapi) {
  const auto estado = codigoEnTexto(errorHidapi);
  const int codigo = estado ? causaDe(Sistema::macos, *estado) : codigoOtro;
  HechosApertura hechos;
  hechos.usuario = static_cast<unsigned>(::geteuid());
  // Input monitoring is what System Settings must allow for this program to read a HID device.
  const std::string dichos = codigo == codigoSinPermiso ? "falta el permiso de Monitoreo de entrada" : "";
  return {codigo, textoDeFallo(codigo, dichos, errorHidapi), std::move(hechos)};
}

}  // namespace rq::usb::hid
