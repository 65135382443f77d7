// Which USB transport reads an interface, and the bus that walks both.
//
// The meter's interface 0 is read through libusb when it is of vendor class, and through the
// HID transport (hidapi) when it is of HID class on macOS and Windows, where libusb cannot take
// an interface that the system's HID driver holds (macOS) or needs WinUSB in its place (Windows).
// On Linux libusb reads both by default, detaching the kernel's HID driver; a build with
// RQ_HIDAPI reads HID-class interfaces through hidapi's libusb backend instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "meter/usb.h"

namespace rq::usb {

// (Not `linux`: GNU dialects define it as a macro.)
enum class Sistema { gnuLinux, macos, windows };
enum class Transporte { libusb, hid };

inline constexpr std::int64_t claseHid = 3;  // bInterfaceClass of a HID interface

// The system this build runs on.
#if defined(__linux__)
inline constexpr Sistema sistemaActual = Sistema::gnuLinux;
#elif defined(__APPLE__)
inline constexpr Sistema sistemaActual = Sistema::macos;
#elif defined(_WIN32)
inline constexpr Sistema sistemaActual = Sistema::windows;
#else
#error "sistema sin transporte USB"
#endif

// The transport for an interface of class `clase` on `sistema`; `hidapiEnLinux` is the build's
// RQ_HIDAPI, which only Linux looks at.
constexpr Transporte transportePara(Sistema sistema, std::int64_t clase, bool hidapiEnLinux) {
  if (clase != claseHid) return Transporte::libusb;
  switch (sistema) {
    case Sistema::gnuLinux:
      return hidapiEnLinux ? Transporte::hid : Transporte::libusb;
    case Sistema::macos:
    case Sistema::windows:
      return Transporte::hid;
  }
  return Transporte::libusb;
}

// A bus over two transports: first every interface of `hid` (a bus that lists HID interfaces
// only), then those of `libusb` whose class `paraHid` does not give to the HID transport. Either
// bus may be null. The HID bus's attachment ids are kept apart from libusb's by the HID bus itself
// (usb_hid.h), so one walk never shows the same id for two attachments.
std::unique_ptr<Bus> busPorClase(std::unique_ptr<Bus> libusb, std::unique_ptr<Bus> hid,
                                 std::function<bool(std::int64_t clase)> paraHid);

}  // namespace rq::usb
