// The meter: finding it on the bus and downloading one reading from it.
#pragma once

#include <cstdint>
#include <memory>

#include "meter/lectura.h"
#include "meter/protocolo.h"
#include "meter/usb.h"
#include "platform/reloj.h"

namespace rq::Medidor {

inline constexpr int VID = protocolo::idVendor;
inline constexpr int PID = protocolo::idProducto;

// A found meter interface; empty when no meter is attached. Releases itself.
using Handle = std::unique_ptr<usb::Servicio>;

// The first interface 0 of a device 8E14:0900 on the bus, or an empty handle. Every other
// interface is released; those after the match are not examined.
Handle buscar(usb::Bus& bus);

// The identifier of this attachment of the meter; 0 when it cannot be had.
std::uint64_t idConexion(usb::Servicio& servicio);

// One whole exchange: opens the interface, drains, asks the serial number and the records, and
// closes the interface on every path. Blocks the calling thread (up to about 105 s); all waits
// go through `reloj`. Throws ErrorMedidor, or the transport's rq::Error unchanged.
Lectura leer(usb::Servicio& servicio, Reloj& reloj);

}  // namespace rq::Medidor
