// Our USB layer: the few operations that finding and downloading the meter need, with one
// implementation per transport (libusb, hidapi for a HID-class meter, a simulated meter for tests
// and development; meter/transporte.h says which reads what).
//
// Ownership: every object releases what it holds when destroyed (RAII). A Servicio holds one
// reference on a found interface; an Interfaz is the interface opened for this program alone and
// is closed by its destructor; a Tubo must be destroyed before the Interfaz it came from.
//
// Threading contract:
// - Bus, Enumeracion, Servicio, Interfaz and Tubo are used from one thread at a time (the reader's
//   watch thread). Only Tubo::leer's completion runs elsewhere.
// - The completion given to Tubo::leer runs exactly once, on the transport's own event thread,
//   never on the caller's and never inside leer() itself. It must not block: it stores its
//   results and raises a signal. The buffer handed to leer() is shared with the transport until
//   the completion has run, so a late completion never writes into freed memory.
// - Tubo::abortar() is synchronous: it cancels the outstanding read and returns only after that
//   read's completion has run (with a non-zero status), or at once when none is outstanding.
// - Tubo::enviar() is synchronous and bounded: it fails with an Error when the device has not
//   taken the packet within 3 s (esperaMaximaEnvio). A transport whose own time-out does not come
//   gives up a few seconds later all the same: a send never waits without limit.
// Failures of the transport are thrown as rq::Error with domain "usb".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "meter/apertura.h"
#include "platform/error.h"

namespace rq::usb {

// A property read from an interface or its device: missing, a number, or of another kind.
using Propiedad = std::variant<std::monostate, std::int64_t, std::string>;

using Buffer = std::vector<std::uint8_t>;

// Completion of one read: the transport's status (0 for success) and the bytes received.
using FinLectura = std::function<void(std::uint32_t estado, std::size_t bytes)>;

inline constexpr double esperaMaximaEnvio = 3.0;  // seconds a send may wait for the device

class Tubo {
 public:
  virtual ~Tubo() = default;
  // The endpoint's raw 16-bit wMaxPacketSize, no bits masked off.
  virtual std::uint16_t maxPaquete() const = 0;
  // Sends the whole buffer as one OUT transfer; throws on refusal, failure or time-out.
  virtual void enviar(const Buffer& datos) = 0;
  // Submits one IN transfer into `buffer` (all of its length); throws when refused.
  virtual void leer(std::shared_ptr<Buffer> buffer, FinLectura fin) = 0;
  // Cancels the outstanding read and waits for its completion; errors are swallowed.
  virtual void abortar() noexcept = 0;
};

class Interfaz {
 public:
  virtual ~Interfaz() = default;
  // The pipe of the endpoint at `direccion`, or nullptr when there is none.
  virtual std::unique_ptr<Tubo> tubo(std::uint8_t direccion) = 0;
  // A zero-filled transfer buffer of exactly `bytes`; throws when it cannot be had.
  virtual std::shared_ptr<Buffer> buffer(std::size_t bytes) = 0;
};

class Servicio {
 public:
  virtual ~Servicio() = default;
  // "idVendor", "idProduct" or "bInterfaceNumber", looked up on the interface and its device.
  virtual Propiedad propiedad(std::string_view nombre) = 0;
  // The same number for as long as this attachment lasts, a new one after every re-plug;
  // 0 only when it cannot be had.
  virtual std::uint64_t idConexion() = 0;
  // Opens the interface for this program alone, taking it from any kernel driver; throws an
  // Error whose description says why it could not.
  virtual std::unique_ptr<Interfaz> abrir() = 0;
};

// Codes of transport errors (domain "usb") that the program tells apart when the interface does
// not open. They are libusb's own codes, which the libusb backend gives every error it throws;
// the HID transport and the simulated meter use the same numbers.
inline constexpr int codigoSinPermiso = -3;  // LIBUSB_ERROR_ACCESS: no right to open the device
inline constexpr int codigoOcupado = -6;     // LIBUSB_ERROR_BUSY: another program holds it
// Their texts, as every transport words them (the libusb backend adds what it found out and
// libusb's name for the code).
inline constexpr const char* textoSinPermiso = "sin permiso para usar el dispositivo USB";
inline constexpr const char* textoOcupado = "otro programa está usando el dispositivo USB";

// The failure to open an interface, with what the transport found out about why (Servicio::abrir).
class ErrorApertura : public Error {
 public:
  ErrorApertura(int codigo, std::string descripcion, HechosApertura hechos)
      : Error("usb", codigo, std::move(descripcion)), hechos_(std::move(hechos)) {}
  const HechosApertura& hechos() const noexcept { return hechos_; }

 private:
  HechosApertura hechos_;
};

// A walk over the host's USB interfaces, one at a time.
class Enumeracion {
 public:
  virtual ~Enumeracion() = default;
  // The next interface, or nullptr at the end.
  virtual std::unique_ptr<Servicio> siguiente() = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // A new walk over the interfaces present now; nullptr when the host cannot be asked.
  virtual std::unique_ptr<Enumeracion> enumerar() = 0;
};

}  // namespace rq::usb
