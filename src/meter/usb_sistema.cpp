#include "meter/usb_sistema.h"

#include <utility>

#include "meter/transporte.h"
#include "meter/usb_libusb.h"
#if RQ_TRANSPORTE_HID
#include "meter/usb_hid.h"
#endif

namespace rq::usb {

std::unique_ptr<Bus> busDelSistema(Reloj& reloj) {
  const auto paraHid = [](std::int64_t clase) {
    return transportePara(sistemaActual, clase, RQ_HIDAPI_LINUX) == Transporte::hid;
  };
#if RQ_TRANSPORTE_HID
  std::unique_ptr<Bus> hid = paraHid(claseHid) ? busHid(reloj) : nullptr;
#else
  static_assert(sistemaActual == Sistema::gnuLinux && !RQ_HIDAPI_LINUX, "this system reads HID through hidapi");
  std::unique_ptr<Bus> hid;
#endif
  if (!hid) return busLibusb(reloj);
  return busPorClase(busLibusb(reloj), std::move(hid), paraHid);
}

}  // namespace rq::usb
