// The command line of the two development tools that stand in for the meter: the development
// agent (a simulated meter) and rq-medidor-emulado (an emulated meter behind real libusb). The
// options that shape the meter are read here, so both tools take them with the same names and
// the same meaning; each tool adds only what is its own.
//
// Options take their value as the next argument or after "=" (--serie=ABC123).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rq::herramientas {

// Why the meter's interface cannot be opened (--falla-al-abrir).
enum class FallaAlAbrir {
  ninguna,
  permiso,  // the user may not use the device (no udev rule): libusb's access error
  ocupado,  // another program holds the interface: libusb's busy error
};

// How the stand-in meter behaves.
struct OpcionesMedidor {
  std::string serie;                    // --serie
  std::vector<std::uint8_t> registros;  // --registros: the file's bytes; empty when not given
  std::string archivoRegistros;         // --registros: the file
  bool enchufado = true;                // false with --desenchufado: SIGUSR1 plugs it in
  double conectarTras = 0.0;            // --conectar-tras: seconds until the first attachment
  int fallos = 0;                       // --fallos: serial-number commands left unanswered in
                                        // each attachment before the meter answers
  std::optional<double> desenchufarTras;  // --desenchufar-tras: unplug this long after each attachment
  std::optional<double> reenchufarTras;   // --reenchufar-tras: plug back in this long after each unplugging
  FallaAlAbrir fallaAlAbrir = FallaAlAbrir::ninguna;  // --falla-al-abrir permiso|ocupado
};

// Longest serial number a stand-in meter sends in one packet of 64 bytes (the count byte and
// the closing byte take the rest).
inline constexpr std::size_t serieMaxima = 62;

// The help lines of the options above, for each tool's --help.
std::string ayudaOpcionesMedidor();

struct Ayuda {};
struct ErrorDeUso {
  std::string mensaje;  // in the user's words, without the program's name
};

class Argumentos;
// What a tool's own option reader (LectorPropio) says of the option in Argumentos::nombre():
// taken, not one of its own (an unknown option), or an error of use.
enum class Propia { tomada, desconocida };
using LectorPropio = std::function<std::variant<Propia, ErrorDeUso>(Argumentos&)>;

// What the command line asks for: run with these options, show the help, or stop with an error.
struct Leido {
  OpcionesMedidor medidor;
  std::vector<std::string> comando;  // with conComando: the arguments after the options
};
using Pedido = std::variant<Leido, Ayuda, ErrorDeUso>;

// The arguments, walked one option at a time; what a tool's own options use to take their values.
class Argumentos {
 public:
  explicit Argumentos(std::vector<std::string> argumentos) : argumentos_(std::move(argumentos)) {}

  // The name of the option being read (what comes before "=").
  const std::string& nombre() const { return nombre_; }
  // Its value, after "=" or as the next argument; nullopt when there is none.
  std::optional<std::string> valor();
  // An error unless the option came without a value.
  std::optional<ErrorDeUso> sinValor() const;
  ErrorDeUso faltaValor() const;
  // The value as seconds (0 to 1000000, decimals allowed) or as a whole number in [0, maximo].
  std::variant<double, ErrorDeUso> segundos();
  std::variant<int, ErrorDeUso> entero(int maximo);

 private:
  friend Pedido leerOpciones(const std::vector<std::string>&, OpcionesMedidor, const LectorPropio&, bool);
  std::vector<std::string> argumentos_;
  std::size_t i_ = 0;
  std::string nombre_;
  std::optional<std::string> tras_;  // the value after "="
};

// Reads the command line, starting from `inicial` (the tool's defaults). The meter's options and
// -h/--help/--ayuda are read here, every other option goes to `propio`. With conComando, "--" or
// the first argument that is not an option ends the options and the rest is the command to run;
// without it, such an argument is an error. The records file is read here, so a bad file is an
// error of use like any other.
Pedido leerOpciones(const std::vector<std::string>& argumentos, OpcionesMedidor inicial, const LectorPropio& propio,
                    bool conComando = false);

}  // namespace rq::herramientas
