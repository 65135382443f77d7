#include "opciones.h"

#include "archivo_registros.h"
#include "meter/protocolo.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace rq::simulado {
namespace {

std::optional<double> segundos(const std::string& texto) {
  if (texto.empty()) return std::nullopt;
  char* fin = nullptr;
  errno = 0;
  const double v = std::strtod(texto.c_str(), &fin);
  if (errno != 0 || fin != texto.c_str() + texto.size() || !std::isfinite(v) || v < 0.0 || v > 1e6)
    return std::nullopt;
  return v;
}

std::optional<int> entero(const std::string& texto) {
  if (texto.empty() || texto.size() > 6) return std::nullopt;
  int v = 0;
  for (char c : texto) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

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
  Opciones op;
  bool conectarTrasDado = false;
  bool desenchufadoDado = false;

  for (std::size_t i = 0; i < argumentos.size(); ++i) {
    std::string nombre = argumentos[i];
    std::optional<std::string> valor;
    if (const auto igual = nombre.find('='); nombre.rfind("--", 0) == 0 && igual != std::string::npos) {
      valor = nombre.substr(igual + 1);
      nombre = nombre.substr(0, igual);
    }
    const auto sinValor = [&]() -> std::optional<ErrorDeUso> {
      if (valor) return ErrorDeUso{"la opción " + nombre + " no lleva valor"};
      return std::nullopt;
    };
    const auto tomar = [&]() -> std::optional<std::string> {
      if (valor) return valor;
      if (i + 1 < argumentos.size()) return argumentos[++i];
      return std::nullopt;
    };
    const auto faltaValor = [&] { return ErrorDeUso{"a la opción " + nombre + " le falta su valor"}; };

    if (nombre == "-h" || nombre == "--help" || nombre == "--ayuda") {
      if (auto e = sinValor()) return *e;
      return Ayuda{};
    } else if (nombre == "--serie") {
      auto v = tomar();
      if (!v) return faltaValor();
      if (v->size() > serieMaxima) return ErrorDeUso{"el número de serie tiene más de " + std::to_string(serieMaxima) + " caracteres"};
      for (unsigned char c : *v)
        if (c < 0x20 || c > 0x7E) return ErrorDeUso{"el número de serie solo puede tener caracteres ASCII imprimibles"};
      op.serie = *v;
    } else if (nombre == "--registros") {
      auto v = tomar();
      if (!v || v->empty()) return faltaValor();
      auto leido = herramientas::leerArchivoRegistros(*v);
      if (auto* error = std::get_if<std::string>(&leido)) return ErrorDeUso{*error};
      op.registros = std::get<std::vector<std::uint8_t>>(std::move(leido));
      op.archivoRegistros = *v;
    } else if (nombre == "--conectar-tras" || nombre == "--desenchufar-tras" || nombre == "--reenchufar-tras") {
      auto v = tomar();
      if (!v) return faltaValor();
      auto s = segundos(*v);
      if (!s) return ErrorDeUso{"el valor de " + nombre + " debe ser una cantidad de segundos entre 0 y 1000000: '" + *v + "'"};
      if (nombre == "--conectar-tras") {
        op.conectarTras = *s;
        conectarTrasDado = true;
      } else if (nombre == "--desenchufar-tras") {
        op.desenchufarTras = *s;
      } else {
        op.reenchufarTras = *s;
      }
    } else if (nombre == "--fallos") {
      auto v = tomar();
      if (!v) return faltaValor();
      auto n = entero(*v);
      if (!n || *n > 1000) return ErrorDeUso{"el valor de --fallos debe ser un número entero entre 0 y 1000: '" + *v + "'"};
      op.fallos = *n;
    } else if (nombre == "--desenchufado") {
      if (auto e = sinValor()) return *e;
      op.enchufado = false;
      desenchufadoDado = true;
    } else if (nombre == "--traza") {
      if (auto e = sinValor()) return *e;
      op.traza = true;
    } else {
      return ErrorDeUso{"opción desconocida: '" + argumentos[i] + "'"};
    }
  }
  if (conectarTrasDado && desenchufadoDado)
    return ErrorDeUso{"--conectar-tras y --desenchufado no se pueden usar juntas"};
  if (op.registros.empty()) op.registros = registrosDeEjemplo();
  return op;
}

std::string textoAyuda(std::string_view programa) {
  std::ostringstream s;
  s << "Uso: " << programa << " [opciones]\n"
    << "\n"
       "El agente Rivivu Quibel con un medidor simulado en lugar del USB, para desarrollar la página\n"
       "sin medidor. Todo lo demás es igual al agente: atiende en 127.0.0.1:47823 a los mismos orígenes\n"
       "(la página y http://localhost:8765), lleva el mismo registro de actividad y, con pantalla,\n"
       "muestra el ícono en la bandeja; sin pantalla, los avisos salen por la salida de errores.\n"
       "\n"
       "Opciones:\n"
       "  --serie TEXTO           número de serie del medidor (hasta 62 caracteres ASCII imprimibles;\n"
       "                          por omisión SIM-0001)\n"
       "  --registros ARCHIVO     los registros del medidor: un archivo de bytes crudos que termina con\n"
       "                          0x03 0x04 (por omisión, un ejemplo incorporado de "
    << registrosDeEjemplo().size()
    << " bytes)\n"
       "  --conectar-tras SEG     segundos hasta que se enchufa el medidor (por omisión 0: enchufado\n"
       "                          desde el principio)\n"
       "  --desenchufado          arranca sin el medidor; se enchufa con SIGUSR1\n"
       "  --fallos N              cuántos intentos de lectura fallan en cada enchufada antes de que el\n"
       "                          medidor conteste (no contesta, como cuando no muestra Lnk; cada\n"
       "                          intento fallido tarda unos 3 s); por omisión 0\n"
       "  --desenchufar-tras SEG  desenchufa el medidor SEG segundos después de cada enchufada\n"
       "  --reenchufar-tras SEG   lo vuelve a enchufar SEG segundos después de cada desenchufada\n"
       "  --traza                 escribe en la salida de errores cada enchufada y cada paso del\n"
       "                          intercambio USB con la hora del reloj monotónico (para mediciones)\n"
       "  -h, --help, --ayuda     muestra esta ayuda y termina\n"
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
