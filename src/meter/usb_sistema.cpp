#include "meter/usb_sistema.h"

#include <utility>

#include "meter/transporte.h"
#if RQ_TRANSPORTE_LIBUSB
#include "meter/usb_libusb.h"
#endif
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
  static_assert(!(transportePara(sistemaActual, claseHid, RQ_HIDAPI_LINUX) == Transporte::hid),
                "this system reads a HID-class meter through hidapi, which this build lacks");
  std::unique_ptr<Bus> hid;
#endif
#if RQ_TRANSPORTE_LIBUSB
  std::unique_ptr<Bus> libusb = busLibusb(reloj);
#else
  // Windows: no libusb, so a vendor-class meter is not seen at all.
  std::unique_ptr<Bus> libusb;
#endif
  if (!hid) return libusb;
  return busPorClase(std::move(libusb), std::move(hid), paraHid);
}

}  // namespace rq::usb
