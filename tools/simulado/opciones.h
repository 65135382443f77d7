// The development agent's command line: what the simulated meter is and how it behaves, and which
// more origins it serves. The meter's options are those of every stand-in meter
// (opciones_medidor.h); --traza and --origen are this tool's own.
#pragma once

#include <cstdint>
#include <optional>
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
  std::vector<std::string> origenes;  // served besides the page's and http://localhost:8765
};

// Why `texto` is not an origin as a browser sends it (scheme http or https, "://", a lower-case
// host name or bracketed IPv6 address, an optional port other than the scheme's default, nothing
// after it); nothing when it is one.
std::optional<std::string> problemaDeOrigen(std::string_view texto);

using Pedido = std::variant<Opciones, Ayuda, ErrorDeUso>;

// Parses argv[1..]. Without --serie the meter is SIM-0001; without --registros it sends the
// built-in example.
Pedido leerOpciones(const std::vector<std::string>& argumentos);

// The built-in records: a small example that ends with 0x03 0x04.
std::vector<std::uint8_t> registrosDeEjemplo();

// The text of --help, in Spanish.
std::string textoAyuda(std::string_view programa);

}  // namespace rq::simulado
