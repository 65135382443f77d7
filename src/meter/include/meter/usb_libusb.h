// The USB transport over libusb-1.0, the one the agent uses on Linux.
//
// The bus owns one libusb context and one event thread ("usb-eventos") on which every transfer
// completes; the context and the thread live until the bus and everything obtained from it are
// gone. Interfaces are opened exclusively: any kernel driver is detached and interface 0 is
// claimed. Attachment identifiers number the attachments in the order the bus shows them, from 1:
// a new one for every arrival of a device (libusb makes a new device object each time), even when
// the re-plugged device has the same bus, port and address as before.
#pragma once

#include <memory>

#include "meter/usb.h"

namespace rq::usb {

// A bus over libusb. When libusb cannot be initialised, every enumeration returns nullptr (the
// same answer as a host that cannot be asked) instead of failing at start.
std::unique_ptr<Bus> busLibusb();

}  // namespace rq::usb
