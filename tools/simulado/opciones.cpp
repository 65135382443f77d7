#include "opciones.h"

#include <iterator>
#include <sstream>
#include <utility>

#include "meter/protocolo.h"

namespace rq::simulado {

std::vector<std::uint8_t> registrosDeEjemplo() {
  // A start byte, twelve records of eight bytes (year, month, day, hour, minute, value in two
  // bytes, flags) and the end mark.
  std::vector<std::uint8_t> r{0x02};
  for (std::uint8_t i = 0; i < 12; ++i) {
    const unsigned valor = 80u + 7u * i;
    r.insert(r.end(), {26, 12, static_cast<std::uint8_t>(1 + i), static_cast<std::uint8_t>(7 + i % 12),
                       static_cast<std::uint8_t>(5 * i % 60), static_cast<std::uint8_t>(valor >> 8),
                       static_cast<std::uint8_t>(valor & 0xFF), static_cast<std::uint8_t>(i % 3 == 0 ? 0x80 : 0x00)});
  }
  r.insert(r.end(), std::begin(protocolo::marcaFinal), std::end(protocolo::marcaFinal));
  return r;
}

Pedido leerOpciones(const std::vector<std::string>& argumentos) {
  bool traza = false;
  herramientas::OpcionesMedidor inicial;
  inicial.serie = "SIM-0001";
  auto leido = herramientas::leerOpciones(argumentos, std::move(inicial), [&](herramientas::Argumentos& args) {
    using herramientas::Propia;
    if (args.nombre() != "--traza") return std::variant<Propia, ErrorDeUso>(Propia::desconocida);
    if (auto e = args.sinValor()) return std::variant<Propia, ErrorDeUso>(*e);
    traza = true;
    return std::variant<Propia, ErrorDeUso>(Propia::tomada);
  });
  if (auto* a = std::get_if<Ayuda>(&leido)) return *a;
  if (auto* e = std::get_if<ErrorDeUso>(&leido)) return *e;
  Opciones op;
  static_cast<herramientas::OpcionesMedidor&>(op) = std::get<herramientas::Leido>(std::move(leido)).medidor;
  op.traza = traza;
  if (op.registros.empty()) op.registros = registrosDeEjemplo();
  return op;
}

std::string textoAyuda(std::string_view programa) {
  std::ostringstream s;
  s << "Uso: " << programa << " [opciones]\n"
    << "\n"
       "El agente Rivivu Quibel con un medidor simulado en lugar del USB, para desarrollar la página\n"
       "sin medidor. Todo lo demás es igual al agente: atiende en 127.0.0.1:47823 a los mismos orígenes\n"
       "(la página y http://localhost:8765), lleva la misma bitácora de actividad y, con pantalla,\n"
       "muestra el ícono en la bandeja; sin pantalla, los avisos salen por la salida de errores.\n"
       "\n"
       "Opciones del medidor (las mismas que las de rq-medidor-emulado):\n"
    << herramientas::ayudaOpcionesMedidor()
    << "\n"
       "Por omisión el medidor tiene la serie SIM-0001 y contesta un ejemplo incorporado de "
    << registrosDeEjemplo().size()
    << " bytes de\n"
       "registros.\n"
       "\n"
       "Opciones propias:\n"
       "  --traza                 escribe en la salida de errores cada enchufada y cada paso del\n"
       "                          intercambio USB con la hora del reloj monotónico (para mediciones)\n"
       "\n"
       "Los valores van en el argumento siguiente o tras un signo igual (--serie=ABC123). Los segundos\n"
       "pueden tener decimales (--conectar-tras 2.5).\n"
       "\n"
       "Señales:\n"
       "  SIGUSR1                 desenchufa el medidor si está enchufado y lo enchufa si no lo está\n"
       "\n"
       "Ejemplos:\n"
    << "  " << programa << "\n"
    << "  " << programa << " --serie ABC123 --registros lectura.bin --fallos 2\n"
    << "  " << programa << " --desenchufado &   y después   kill -USR1 $!   para enchufarlo\n";
  return s.str();
}

}  // namespace rq::simulado
