// Windows: hidapi names a HID device by its device interface path; an open that the system
// refuses says why in the Win32 error that hidapi writes into its error text.
#include "meter/detalle/hid.h"

namespace rq::usb::hid {

Datos datosDe(const std::string& ruta, int) { return {ruta, {}, {}}; }

Fallo falloAlAbrir(const Datos&, const std::string& errorHidapi) {
  const auto estado = codigoEnTexto(errorHidapi);
  const int codigo = estado ? causaDe(Sistema::windows, *estado) : codigoOtro;
  return {codigo, textoDeFallo(codigo, "", errorHidapi), HechosApertura{}};
}

}  // namespace rq::usb::hid
