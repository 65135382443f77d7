// The emulated meter as umockdev's test bed takes it: its sysfs entry, udev properties and USB
// descriptors, in the text format that umockdev-record writes.
#pragma once

#include <string>

namespace rq::emulado {

// Where the meter sits in sysfs (always the same port; the device number changes).
inline constexpr const char* rutaSysfs = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";

// The meter as device `numero` on bus 1, its two endpoints with this wMaxPacketSize: bulk
// endpoints of a vendor-class interface, or interrupt endpoints of a HID one.
std::string describir(int numero, unsigned maxPaquete, bool bulk);

}  // namespace rq::emulado
