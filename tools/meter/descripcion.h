// The emulated meter as umockdev's test bed takes it: its sysfs entry, udev properties and USB
// descriptors, in the text format that umockdev-record writes.
#pragma once

#include <set>
#include <string>

namespace rq::emulado {

// Where the meter sits in sysfs (always the same port; the device number changes).
inline constexpr const char* rutaSysfs = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";

// The meter as device `numero` on bus 1, its two endpoints with this wMaxPacketSize: bulk
// endpoints of a vendor-class interface, or interrupt endpoints of a HID one.
std::string describir(int numero, unsigned maxPaquete, bool bulk);

// The device number a new attachment gets after `anterior`, as the kernel gives them on one
// bus: the next one from 1 to 127, wrapping around, skipping the numbers `enUso`.
// -1 when all 127 are in use.
int siguienteNumero(int anterior, const std::set<int>& enUso);

// Numbers always taken on the emulated bus: its root hub is device 1.
inline const std::set<int> numerosDelBus = {1};

}  // namespace rq::emulado
