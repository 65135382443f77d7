// The USB transport over libusb-1.0, the one the agent uses on Linux.
//
// The bus owns one libusb context and one event thread ("usb-eventos") on which every transfer
// completes; the context and the thread live until the bus and everything obtained from it are
// gone. Interfaces are opened exclusively: any kernel driver is detached and interface 0 is
// claimed. Attachment identifiers are built from the bus number, the device address and the port
// path, so they change with every new attachment (the kernel gives a new address each time) and
// are never 0 for a present device.
#pragma once

#include <memory>

#include "meter/usb.h"

namespace rq::usb {

// A bus over libusb. When libusb cannot be initialised, every enumeration returns nullptr (the
// same answer as a host that cannot be asked) instead of failing at start.
std::unique_ptr<Bus> busLibusb();

}  // namespace rq::usb
