// macOS: no udev, no usbfs nodes to look at. The open's failure carries only who tried.
#include <unistd.h>

#include "meter/detalle/hechos_linux.h"

namespace rq::usb::hechos {

HechosApertura hechosDe(int, const std::string&) {
  HechosApertura hechos;
  hechos.usuario = static_cast<unsigned>(::geteuid());
  return hechos;
}

std::string nodoUsbfs(int, int) { return {}; }

}  // namespace rq::usb::hechos
