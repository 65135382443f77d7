// The USB bus the agent walks: libusb for every interface, but those whose class this system's
// build gives to the HID transport (transporte.h), which hidapi lists and reads.
#pragma once

#include <memory>

#include "meter/usb.h"
#include "platform/reloj.h"

namespace rq::usb {

std::unique_ptr<Bus> busDelSistema(Reloj& reloj = relojReal());

}  // namespace rq::usb
