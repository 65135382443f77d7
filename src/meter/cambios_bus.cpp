#include "meter/detalle/cambios_bus.h"

#include <utility>

namespace rq::usb {

CambiosBus::CambiosBus(Reloj& reloj, Mirar mirar) : reloj_(reloj), mirar_(std::move(mirar)) {
  if (!mirar_) {
    mirar_ = [nodos = std::make_shared<NodosUsb>()](bool releer, Huella& huella) { return nodos->mirar(releer, huella); };
  }
}

bool CambiosBus::andar() {
  if (!mirar_(false, ahora_)) return true;
  const Monotono ahora = reloj_.monotono();
  const bool cambio = !ultimaVuelta_ || ahora_ != ultima_;
  if (cambio) ultimoCambio_ = ahora;
  const bool andar = cambio || segundosEntre(*ultimoCambio_, ahora) < ventana ||
                     !(segundosEntre(*ultimaVuelta_, ahora) < periodo);
  if (!andar) return false;
  // A change may be a bus that came or went: its places are found again, and the look that
  // the next checks compare with is that one's.
  if (cambio) mirar_(true, ahora_);
  std::swap(ultima_, ahora_);
  ultimaVuelta_ = ahora;
  return true;
}

}  // namespace rq::usb
