// The development agent's command line: what the simulated meter is and how it behaves. The agent
// itself takes no options; everything here only shapes the meter that stands in for the USB bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rq::simulado {

struct Opciones {
  std::string serie = "SIM-0001";
  std::vector<std::uint8_t> registros;  // the records reply, end mark 0x03 0x04 included
  std::string archivoRegistros;         // empty: the built-in example
  bool enchufado = true;                // attached at start (after conectarTras seconds)
  double conectarTras = 0.0;            // seconds until the first attachment
  int fallos = 0;                       // attempts per attachment that get no answer
  std::optional<double> desenchufarTras;  // unplug this long after each attachment
  std::optional<double> reenchufarTras;   // plug back in this long after each unplugging
  bool traza = false;                   // every step of the USB exchange on stderr
};

// What the command line asks for: run with these options, show the help, or stop with an error
// message (already in the user's words, without the program's name).
struct Ayuda {};
struct ErrorDeUso {
  std::string mensaje;
};
using Pedido = std::variant<Opciones, Ayuda, ErrorDeUso>;

// Parses argv[1..]. Options take their value as the next argument or after "=". The records file
// is read here, so a bad file is an error of use like any other.
Pedido leerOpciones(const std::vector<std::string>& argumentos);

// The built-in records: a small example that ends with 0x03 0x04.
std::vector<std::uint8_t> registrosDeEjemplo();

// The text of --help, in Spanish.
std::string textoAyuda(std::string_view programa);

// Longest serial number the simulated meter can send in one packet of 64 bytes (count byte and
// the trailing carriage return take the rest).
inline constexpr std::size_t serieMaxima = 62;

}  // namespace rq::simulado
