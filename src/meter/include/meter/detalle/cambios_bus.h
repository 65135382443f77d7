// Whether a check of the bus must ask the transport for a new walk, or the last walk still
// stands. A walk through libusb (and more so through hidapi, which opens the meter and reads its
// strings) costs far more than the pause between two checks is worth; a look at what changes
// whenever a device comes or goes costs next to nothing. So a check looks first, and walks
// when the look differs from the last one; for a while after every change, since the transport
// learns of a device a little after its node appears; and every few seconds anyway, so that
// nothing the look might not show stays unseen for long. A re-plug between two checks changes
// the look (the node goes and a new one comes), so it is always followed by a walk.
//
// Used from the one thread that walks the bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/reloj.h"

namespace rq::usb {

// A look at the host's USB device nodes: equal between two looks when no device came or went
// in between (as far as the system shows).
using Huella = std::vector<std::int64_t>;

// The system's look. It keeps open what it looks at, so that a look is a few fstat() calls and
// no path is resolved; `releer` finds the places again (a bus may have come or gone).
class NodosUsb {
 public:
  NodosUsb();
  ~NodosUsb();
  NodosUsb(const NodosUsb&) = delete;
  NodosUsb& operator=(const NodosUsb&) = delete;
  // Fills `huella`; false where the system has no cheap look (every check then walks).
  bool mirar(bool releer, Huella& huella);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class CambiosBus {
 public:
  // Seconds after a change during which every check walks.
  static constexpr double ventana = 5.0;
  // Longest time between two walks when nothing seems to change.
  static constexpr double periodo = 2.0;

  using Mirar = std::function<bool(bool releer, Huella& huella)>;
  // `mirar` stands in for the system's look (tests).
  explicit CambiosBus(Reloj& reloj, Mirar mirar = {});

  // True when this check must walk (always at the first).
  bool andar();

 private:
  Reloj& reloj_;
  Mirar mirar_;
  Huella ultima_;                        // the look at the last walk
  Huella ahora_;                         // this check's, in a buffer kept from one to the next
  std::optional<Monotono> ultimoCambio_;  // when a look last differed from the one before
  std::optional<Monotono> ultimaVuelta_;  // when the last walk was made
};

}  // namespace rq::usb
