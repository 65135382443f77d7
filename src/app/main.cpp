// rivivu-quibel: the agent over the real USB bus.
#include "app/programa.h"
#include "meter/usb_libusb.h"

int main(int /*argc*/, char** argv) {
  const auto bus = rq::usb::busLibusb();
  rq::ejecutarAgente(argv[0], *bus);
}
