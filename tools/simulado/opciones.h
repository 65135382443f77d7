// The development agent's command line: what the simulated meter is and how it behaves. The agent
// itself takes no options; everything here only shapes the meter that stands in for the USB bus.
// The meter's options are those of every stand-in meter (opciones_medidor.h); --traza is this
// tool's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "opciones_medidor.h"

namespace rq::simulado {

using herramientas::Ayuda;
using herramientas::ErrorDeUso;
using herramientas::serieMaxima;

struct Opciones : herramientas::OpcionesMedidor {
  bool traza = false;  // every step of the USB exchange on stderr
};

using Pedido = std::variant<Opciones, Ayuda, ErrorDeUso>;

// Parses argv[1..]. Without --serie the meter is SIM-0001; without --registros it sends the
// built-in example.
Pedido leerOpciones(const std::vector<std::string>& argumentos);

// The built-in records: a small example that ends with 0x03 0x04.
std::vector<std::uint8_t> registrosDeEjemplo();

// The text of --help, in Spanish.
std::string textoAyuda(std::string_view programa);

}  // namespace rq::simulado
