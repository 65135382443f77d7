// The inner steps of one exchange with the meter, visible so that tests can drive them one by one.
// Only Medidor::leer uses them in the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "meter/protocolo.h"
#include "meter/usb.h"
#include "platform/reloj.h"

namespace rq::Medidor::detalle {

// Receive settings: the longest wait for one packet and the longest total time, in seconds.
inline constexpr double esperaVaciado = 0.25;
inline constexpr double limiteVaciado = 1.5;
inline constexpr double esperaSerie = 3.0;
inline constexpr double limiteSerie = 5.0;
inline constexpr double esperaRegistros = 3.0;
inline constexpr double limiteRegistros = 90.0;

// What one exchange works with; everything is local to one call of leer.
struct Intercambio {
  usb::Interfaz& interfaz;
  usb::Tubo& entrada;
  usb::Tubo& salida;
  std::size_t tamEntrada;  // bytes asked for in each IN transfer
  std::size_t tamSalida;   // bytes of each OUT packet
  Reloj& reloj;
};

// The end test of a receive, over the reply collected so far.
using Fin = std::function<bool(const usb::Buffer&)>;

// Sends one command as one OUT packet of the OUT packet size. Throws the transport's error.
void enviar(Intercambio& x, std::uint8_t comando);

// Collects the payloads of IN packets until `fin` holds, a read brings nothing within `espera`,
// a transfer fails, or `limite` has passed (tested before each read). Throws only when the
// transport refuses a buffer or a read.
usb::Buffer recibir(Intercambio& x, double espera, double limite, const Fin& fin);

// Reads and discards whatever the meter still has to send.
void vaciar(Intercambio& x);

// The serial number from its reply: the last byte dropped, only 0x20..0x7E kept, spaces trimmed.
std::string limpiarSerie(const usb::Buffer& respuesta);

}  // namespace rq::Medidor::detalle
