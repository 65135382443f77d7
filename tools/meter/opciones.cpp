#include "opciones.h"

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <variant>

#include "archivo_registros.h"
#include "meter/protocolo.h"

namespace rq::emulado {
namespace {

bool numero(const char* texto, double& valor) {
  char* fin = nullptr;
  errno = 0;
  valor = std::strtod(texto, &fin);
  return errno == 0 && fin != texto && *fin == '\0' && valor >= 0;
}

}  // namespace

void uso(FILE* destino) {
  std::fprintf(destino,
               "uso: rq-medidor-emulado [opciones] [--] comando [argumentos...]\n"
               "  --serie TEXTO          número de serie (RQ000001)\n"
               "  --registros N          bytes de la respuesta de registros, marca final incluida (600)\n"
               "  --archivo-registros ARCHIVO\n"
               "                         los registros: un archivo de bytes crudos que termina con 0x03 0x04\n"
               "                         (hasta 1048576 bytes; en lugar de --registros)\n"
               "  --mudo                 el medidor nunca responde\n"
               "  --fallar K             no responde los primeros K pedidos de número de serie\n"
               "  --cortar-registros N   en la primera lectura se desconecta tras N bytes de registros\n"
               "  --sin-fin              los registros nunca terminan\n"
               "  --basura               bytes viejos esperando antes del primer vaciado\n"
               "  --ocupado              otro programa tiene la interfaz\n"
               "  --conectar-tras S      se conecta a los S segundos (0)\n"
               "  --desconectar-tras S   se desconecta S segundos después de la primera conexión\n"
               "  --reconectar-tras S    tras cada desconexión vuelve a conectarse a los S segundos\n"
               "  --max-paquete N        wMaxPacketSize de ambos endpoints (64)\n"
               "  --bulk                 clase de fabricante con endpoints bulk 0x82/0x03 (si no, HID 0x81/0x01)\n"
               "  -h, --help, --ayuda    muestra esta ayuda y termina\n"
               "\n"
               "Señales:\n"
               "  SIGUSR1                desenchufa el medidor si está enchufado y lo enchufa si no lo está\n"
               "                         (cada enchufada con un número de dispositivo nuevo)\n"
               "\n"
               "Ejemplo:\n"
               "  rq-medidor-emulado --archivo-registros lectura.bin -- rivivu-quibel &\n"
               "  kill -USR1 $!   desenchufa el medidor; otra vez, lo vuelve a enchufar\n");
}


std::vector<std::uint8_t> registrosDe(const Opciones& o) {
  if (!o.archivoRegistros.empty()) return o.archivo;
  std::vector<std::uint8_t> r;
  for (std::size_t i = 0; i + 2 < o.registros; ++i) r.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
  r.insert(r.end(), std::begin(rq::protocolo::marcaFinal), std::end(rq::protocolo::marcaFinal));
  return r;
}

Pedido leerOpciones(int argc, char** argv, Opciones& o) {
  int i = 1;
  bool registrosDados = false;
  auto valor = [&](double& v) {
    if (i + 1 >= argc || !numero(argv[i + 1], v)) {
      std::fprintf(stderr, "rq-medidor-emulado: %s necesita un número no negativo\n", argv[i]);
      return false;
    }
    ++i;
    return true;
  };
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    double v = 0;
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--serie") {
      if (i + 1 >= argc) return Pedido::error;
      o.serie = argv[++i];
    } else if (a == "--registros") {
      if (!valor(v) || v < 2) return Pedido::error;
      o.registros = static_cast<std::size_t>(v);
      registrosDados = true;
    } else if (a == "--archivo-registros") {
      if (i + 1 >= argc || !*argv[i + 1]) {
        std::fprintf(stderr, "rq-medidor-emulado: a la opción --archivo-registros le falta su valor\n");
        return Pedido::error;
      }
      o.archivoRegistros = argv[++i];
      auto leido = rq::herramientas::leerArchivoRegistros(o.archivoRegistros);
      if (const auto* error = std::get_if<std::string>(&leido)) {
        std::fprintf(stderr, "rq-medidor-emulado: %s\n", error->c_str());
        return Pedido::error;
      }
      o.archivo = std::get<std::vector<std::uint8_t>>(std::move(leido));
    } else if (a == "-h" || a == "--help" || a == "--ayuda") {
      return Pedido::ayuda;
    } else if (a == "--mudo") {
      o.mudo = true;
    } else if (a == "--fallar") {
      if (!valor(v)) return Pedido::error;
      o.fallar = static_cast<int>(v);
    } else if (a == "--cortar-registros") {
      if (!valor(v)) return Pedido::error;
      o.cortar = static_cast<long>(v);
    } else if (a == "--sin-fin") {
      o.sinFin = true;
    } else if (a == "--basura") {
      o.basura = true;
    } else if (a == "--ocupado") {
      o.ocupado = true;
    } else if (a == "--conectar-tras") {
      if (!valor(o.conectarTras)) return Pedido::error;
    } else if (a == "--desconectar-tras") {
      if (!valor(o.desconectarTras)) return Pedido::error;
    } else if (a == "--reconectar-tras") {
      if (!valor(o.reconectarTras)) return Pedido::error;
    } else if (a == "--max-paquete") {
      if (!valor(v) || v > 1024) return Pedido::error;
      o.maxPaquete = static_cast<unsigned>(v);
    } else if (a == "--bulk") {
      o.bulk = true;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "rq-medidor-emulado: opción desconocida %s\n", a.c_str());
      return Pedido::error;
    } else {
      break;
    }
  }
  if (registrosDados && !o.archivoRegistros.empty()) {
    std::fprintf(stderr, "rq-medidor-emulado: --registros y --archivo-registros no se pueden usar juntas\n");
    return Pedido::error;
  }
  for (; i < argc; ++i) o.comando.emplace_back(argv[i]);
  return o.comando.empty() ? Pedido::error : Pedido::ejecutar;
}

}  // namespace rq::emulado
