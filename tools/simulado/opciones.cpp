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

std::optional<std::string> problemaDeOrigen(std::string_view texto) {
  const auto letra = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; };
  std::string_view resto = texto;
  std::string_view esquema;
  for (std::string_view e : {"http://", "https://"}) {
    if (resto.substr(0, e.size()) == e) esquema = e;
  }
  if (esquema.empty()) return "empieza con http:// o https://";
  resto.remove_prefix(esquema.size());
  std::string_view host;
  if (!resto.empty() && resto.front() == '[') {
    const std::size_t cierre = resto.find(']');
    if (cierre == std::string_view::npos || cierre == 1) return "la dirección IPv6 va entre corchetes completos";
    for (char c : resto.substr(1, cierre - 1)) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) {
        return "la dirección IPv6 lleva solo cifras hexadecimales en minúscula y dos puntos";
      }
    }
    host = resto.substr(0, cierre + 1);
  } else {
    std::size_t fin = 0;
    while (fin < resto.size() && letra(resto[fin])) ++fin;
    host = resto.substr(0, fin);
    if (fin < resto.size() && resto[fin] >= 'A' && resto[fin] <= 'Z') {
      return "el host va en minúsculas, como lo manda el navegador";
    }
    if (host.empty()) return "falta el nombre del host";
  }
  resto.remove_prefix(host.size());
  if (resto.empty()) return std::nullopt;
  if (resto.front() != ':') {
    if (resto.front() == '/') return "un origen no lleva ruta ni barra final";
    return "el host lleva solo letras en minúscula, cifras, guiones y puntos";
  }
  resto.remove_prefix(1);
  if (resto.empty() || resto.size() > 5 || resto.front() == '0' ||
      resto.find_first_not_of("0123456789") != std::string_view::npos) {
    return "el puerto es un número de 1 a 65535, sin ruta ni barra después";
  }
  const long puerto = std::stol(std::string(resto));
  if (puerto > 65535) return "el puerto es un número de 1 a 65535, sin ruta ni barra después";
  if ((esquema == "http://" && puerto == 80) || (esquema == "https://" && puerto == 443)) {
    return "el navegador no escribe el puerto de su esquema: sacalo";
  }
  return std::nullopt;
}

Pedido leerOpciones(const std::vector<std::string>& argumentos) {
  bool traza = false;
  std::vector<std::string> origenes;
  herramientas::OpcionesMedidor inicial;
  inicial.serie = "SIM-0001";
  auto leido = herramientas::leerOpciones(argumentos, std::move(inicial), [&](herramientas::Argumentos& args) {
    using herramientas::Propia;
    using Resultado = std::variant<Propia, ErrorDeUso>;
    if (args.nombre() == "--origen") {
      auto valor = args.valor();
      if (!valor) return Resultado(args.faltaValor());
      if (auto problema = problemaDeOrigen(*valor)) {
        return Resultado(ErrorDeUso{"--origen " + *valor + ": no es un origen exacto (" + *problema + ")"});
      }
      origenes.push_back(std::move(*valor));
      return Resultado(Propia::tomada);
    }
    if (args.nombre() != "--traza") return Resultado(Propia::desconocida);
    if (auto e = args.sinValor()) return Resultado(*e);
    traza = true;
    return Resultado(Propia::tomada);
  });
  if (auto* a = std::get_if<Ayuda>(&leido)) return *a;
  if (auto* e = std::get_if<ErrorDeUso>(&leido)) return *e;
  Opciones op;
  static_cast<herramientas::OpcionesMedidor&>(op) = std::get<herramientas::Leido>(std::move(leido)).medidor;
  op.traza = traza;
  op.origenes = std::move(origenes);
  if (op.registros.empty()) op.registros = registrosDeEjemplo();
  return op;
}

std::string textoAyuda(std::string_view programa) {
  std::ostringstream s;
  s << "Uso: " << programa << " [opciones]\n"
    << "\n"
       "El agente Rivivu Quibel con un medidor simulado en lugar del USB, para desarrollar la página\n"
       "sin medidor. Todo lo demás es igual al agente: atiende en 127.0.0.1:47823 a los mismos orígenes\n"
       "(la página y http://localhost:8765, más los de --origen), lleva la misma bitácora de actividad\n"
       "y, con pantalla, muestra el ícono en la bandeja; sin pantalla, los avisos salen por la salida de\n"
       "errores. Si otro agente ya atiende en ese puerto, lo dice y termina con estado 1.\n"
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
       "  --origen URL            atiende también a la página servida desde ese origen, escrito como\n"
       "                          lo manda el navegador: esquema, host y puerto si no es el del\n"
       "                          esquema, sin ruta ni barra final (http://localhost:3000); se puede\n"
       "                          repetir\n"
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
    << "  " << programa << " --desenchufado &   y después   kill -USR1 $!   para enchufarlo\n"
    << "  " << programa << " --origen http://localhost:5173 --origen https://mi-pagina.test:8443\n";
  return s.str();
}

}  // namespace rq::simulado
