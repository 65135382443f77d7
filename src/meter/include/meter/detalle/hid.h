// The pieces of the HID transport (usb_hidapi.cpp) that hidapi's API does not give: what each
// system shows about a HID interface (the key of its attachment, its endpoints' packet sizes, its
// device node) and why it would not open. datosDe and falloAlAbrir have one implementation per
// system (hid_linux.cpp, hid_macos.cpp, hid_windows.cpp); the rest is plain parsing, the same
// everywhere, so that every system's rows are tested here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "meter/apertura.h"
#include "meter/transporte.h"

namespace rq::usb::hid {

// Codes of the HID transport's errors (domain "usb"), libusb's own numbers as usb.h asks, beside
// codigoSinPermiso and codigoOcupado.
inline constexpr int codigoES = -1;              // LIBUSB_ERROR_IO: a read or a send failed
inline constexpr int codigoSinDispositivo = -4;  // LIBUSB_ERROR_NO_DEVICE
inline constexpr int codigoTiempo = -7;          // LIBUSB_ERROR_TIMEOUT: a send not taken in time
inline constexpr int codigoOtro = -99;           // LIBUSB_ERROR_OTHER

// The largest packet of the interrupt endpoints that hidapi reads and writes: the first interrupt
// IN and the first interrupt OUT endpoint of the interface; 0 when not known or not there.
struct Maximos {
  std::uint16_t entrada = 0;
  std::uint16_t salida = 0;
  bool operator==(const Maximos&) const = default;
};

// What the system shows about one HID interface that hidapi lists.
struct Datos {
  // The same while the attachment lasts; another one after a re-plug wherever the system tells
  // attachments apart (the path itself on macOS and Windows; the path and the kernel's device
  // number on Linux).
  std::string clave;
  Maximos maximos;
  std::string nodo;  // the device node behind it, where the system has one (Linux: usbfs)
};

// The facts for `ruta`, a path of hid_enumerate, and its interface number (per system).
Datos datosDe(const std::string& ruta, int interfaz);

// A failed hid_open_path: the code (codigoSinPermiso, codigoOcupado or codigoOtro), its text and
// what the system tells about why. `errorHidapi` is hidapi's own text, empty when it has none.
struct Fallo {
  int codigo;
  std::string texto;
  HechosApertura hechos;
};
Fallo falloAlAbrir(const Datos& datos, const std::string& errorHidapi);  // per system

// --- parsing, every system ---

// The device's place in a path of hidapi's libusb backend ("1-1.2:1.0": bus 1, ports 1.2,
// configuration 1, interface 0) as sysfs names it ("1-1.2"); nothing for another form.
std::optional<std::string> ubicacionLibusb(std::string_view ruta);

// The interrupt endpoints' wMaxPacketSize of interface `interfaz` (its first alternate setting),
// from a device's descriptors as Linux's sysfs gives them: the device descriptor, then its
// configuration descriptors with what follows each. Malformed input gives what was read so far.
Maximos maximosDe(std::span<const std::uint8_t> descriptores, int interfaz);

// The system's status code that hidapi writes into its texts as "(0x%08X)"; nothing without one.
std::optional<std::uint32_t> codigoEnTexto(std::string_view texto);

// The code the program tells apart (codigoSinPermiso, codigoOcupado) for a system status that
// refused an open, or codigoOtro. macOS: kIOReturnNotPermitted (input monitoring not allowed) and
// kIOReturnExclusiveAccess (another program seized the device); Windows: ERROR_ACCESS_DENIED and
// ERROR_SHARING_VIOLATION (another program opened it without sharing).
int causaDe(Sistema sistema, std::uint32_t estado);

// The text of a failed open with code `codigo`: the Spanish text, what the system told (`dichos`,
// when anything) and hidapi's own text (`origen`).
std::string textoDeFallo(int codigo, const std::string& dichos, const std::string& origen);

}  // namespace rq::usb::hid
