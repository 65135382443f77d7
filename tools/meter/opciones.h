// rq-medidor-emulado's command line: how the emulated meter behaves, and the command to run. The
// meter's options are those of every stand-in meter (opciones_medidor.h); the rest are this
// tool's own: faults the development agent has no use for, and the device's shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "opciones_medidor.h"

namespace rq::emulado {

struct Opciones : herramientas::OpcionesMedidor {
  std::size_t bytesRegistros = 600;  // made-up records of this many bytes, end mark included
  bool mudo = false;                 // never answers anything
  long cortar = -1;                  // the first records reply: unplug after this many bytes
  bool sinFin = false;               // the records never end
  bool basura = false;               // stale bytes waiting before the first drain
  bool envioColgado = false;         // never takes a packet, and a cancelled send never ends
  unsigned maxPaquete = 64;
  int primerDispositivo = 5;         // the device number of the first attachment
  bool mismaDireccion = false;       // every re-plug keeps the first attachment's device number
  bool bulk = false;                 // vendor class with bulk endpoints instead of HID interrupt ones
  bool sinPausa = false;             // "nothing finished" at once, not after 1 ms (benchmarks)
  bool tiempos = false;              // every event line begins with the monotonic time (benchmarks)
  std::vector<std::string> comando;
};

// The records reply, end mark included: the file's bytes, or `bytesRegistros` made-up ones.
std::vector<std::uint8_t> registrosDe(const Opciones& o);

// Run these options, show the help, or stop with this error.
using Pedido = std::variant<Opciones, herramientas::Ayuda, herramientas::ErrorDeUso>;

// Parses argv[1..]: the options, then the command (after "--" or the first argument that is not
// an option).
Pedido leerOpciones(const std::vector<std::string>& argumentos);

// The text of --help, in Spanish.
std::string textoAyuda();

}  // namespace rq::emulado
