// The USB transport over libusb-1.0, the agent's on Linux and on macOS.
//
// The bus owns one libusb context and one event thread ("usb-eventos") on which every transfer
// completes; the context and the thread live until the bus and everything obtained from it are
// gone. Interfaces are opened exclusively: any kernel driver is detached and interface 0 is
// claimed. Attachment identifiers are built from the bus number, the device address and the port
// path, so they change with every new attachment (the kernel gives a new address each time) and
// are never 0 for a present device.
//
// A send waits on `reloj` for libusb's own time-out (esperaMaximaEnvio) plus margenEnvio; past
// that it cancels the transfer and waits esperaCancelacionEnvio more. A transfer that not even
// the cancel gives back fails the send with LIBUSB_ERROR_TIMEOUT; the device handle keeps it
// until it is closed.
#pragma once

#include <memory>

#include "meter/usb.h"
#include "platform/reloj.h"

namespace rq::usb {

inline constexpr double margenEnvio = 2.0;             // seconds past libusb's own time-out
inline constexpr double esperaCancelacionEnvio = 1.0;  // seconds for a cancelled send to end

// A bus over libusb. When libusb cannot be initialised, every enumeration returns nullptr (the
// same answer as a host that cannot be asked) instead of failing at start. `reloj` times the
// sends' waits (tests give a clock they drive).
std::unique_ptr<Bus> busLibusb(Reloj& reloj = relojReal());

}  // namespace rq::usb
