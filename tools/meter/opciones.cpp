#include "opciones.h"

#include <iterator>
#include <type_traits>
#include <utility>

#include "meter/protocolo.h"

namespace rq::emulado {

using herramientas::Argumentos;
using herramientas::ErrorDeUso;
using herramientas::Propia;

std::vector<std::uint8_t> registrosDe(const Opciones& o) {
  if (!o.archivoRegistros.empty()) return o.registros;
  std::vector<std::uint8_t> r;
  for (std::size_t i = 0; i + 2 < o.bytesRegistros; ++i) r.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
  r.insert(r.end(), std::begin(protocolo::marcaFinal), std::end(protocolo::marcaFinal));
  return r;
}

Pedido leerOpciones(const std::vector<std::string>& argumentos) {
  Opciones op;
  op.serie = "RQ000001";
  bool bytesDados = false;
  const auto propio = [&](Argumentos& args) -> std::variant<Propia, ErrorDeUso> {
    const std::string& nombre = args.nombre();
    const auto marca = [&](bool& campo) -> std::variant<Propia, ErrorDeUso> {
      if (auto e = args.sinValor()) return *e;
      campo = true;
      return Propia::tomada;
    };
    const auto numero = [&](int minimo, int maximo, auto& campo) -> std::variant<Propia, ErrorDeUso> {
      auto n = args.entero(maximo);
      if (auto* e = std::get_if<ErrorDeUso>(&n)) return *e;
      if (std::get<int>(n) < minimo)
        return ErrorDeUso{"el valor de " + nombre + " debe ser al menos " + std::to_string(minimo)};
      campo = static_cast<std::remove_reference_t<decltype(campo)>>(std::get<int>(n));
      return Propia::tomada;
    };
    if (nombre == "--bytes-registros") {
      bytesDados = true;
      return numero(2, 1 << 20, op.bytesRegistros);
    }
    if (nombre == "--cortar-registros") return numero(0, 1 << 20, op.cortar);
    if (nombre == "--max-paquete") return numero(0, 1024, op.maxPaquete);
    if (nombre == "--primer-dispositivo") return numero(2, 127, op.primerDispositivo);
    if (nombre == "--mudo") return marca(op.mudo);
    if (nombre == "--sin-fin") return marca(op.sinFin);
    if (nombre == "--basura") return marca(op.basura);
    if (nombre == "--envio-colgado") return marca(op.envioColgado);
    if (nombre == "--misma-direccion") return marca(op.mismaDireccion);
    if (nombre == "--bulk") return marca(op.bulk);
    if (nombre == "--sin-pausa") return marca(op.sinPausa);
    if (nombre == "--tiempos") return marca(op.tiempos);
    return Propia::desconocida;
  };
  auto leido = herramientas::leerOpciones(argumentos, op, propio, true);
  if (auto* a = std::get_if<herramientas::Ayuda>(&leido)) return *a;
  if (auto* e = std::get_if<ErrorDeUso>(&leido)) return *e;
  auto& l = std::get<herramientas::Leido>(leido);
  static_cast<herramientas::OpcionesMedidor&>(op) = std::move(l.medidor);
  op.comando = std::move(l.comando);
  if (bytesDados && !op.archivoRegistros.empty())
    return ErrorDeUso{"--bytes-registros y --registros no se pueden usar juntas"};
  if (op.comando.empty()) return ErrorDeUso{"falta el comando que corre con el medidor emulado"};
  return op;
}

std::string textoAyuda() {
  return "Uso: rq-medidor-emulado [opciones] [--] comando [argumentos...]\n"
         "\n"
         "Corre el comando con un medidor emulado (USB 8E14:0900) detrás de la libusb de verdad.\n"
         "\n"
         "Opciones del medidor (las mismas que las de rivivu-quibel-simulado):\n" +
         herramientas::ayudaOpcionesMedidor() +
         "\n"
         "Por omisión el medidor tiene la serie RQ000001 y contesta 600 bytes de registros inventados.\n"
         "\n"
         "Opciones propias:\n"
         "  --bytes-registros N     registros inventados de N bytes, marca final incluida (600; en lugar\n"
         "                          de --registros)\n"
         "  --mudo                  el medidor nunca responde\n"
         "  --cortar-registros N    en la primera lectura se desenchufa tras N bytes de registros\n"
         "  --sin-fin               los registros nunca terminan\n"
         "  --basura                bytes viejos esperando antes del primer vaciado\n"
         "  --envio-colgado         el medidor no toma ningún paquete y un envío cancelado nunca termina\n"
         "                          (como un controlador USB que no devuelve la transferencia)\n"
         "  --misma-direccion       al reenchufarlo vuelve con el mismo número de dispositivo\n"
         "  --max-paquete N         wMaxPacketSize de ambos endpoints (64)\n"
         "  --primer-dispositivo N  número de dispositivo de la primera enchufada, de 2 a 127 (5); cada\n"
         "                          enchufada toma el siguiente, y tras el 127 vuelve a empezar\n"
         "  --bulk                  clase de fabricante con endpoints bulk 0x82/0x03 (si no, HID 0x81/0x01)\n"
         "  --sin-pausa             contesta «nada terminado» al momento, no tras 1 ms: mide al host solo,\n"
         "                          a costa de un núcleo ocupado en sondear (para las mediciones)\n"
         "  --tiempos               cada línea del registro de eventos empieza con el reloj monótono\n"
         "                          (CLOCK_MONOTONIC, en segundos)\n"
         "\n"
         "Los valores van en el argumento siguiente o tras un signo igual (--serie=ABC123).\n"
         "\n"
         "Señales:\n"
         "  SIGUSR1                 desenchufa el medidor si está enchufado y lo enchufa si no lo está\n"
         "                          (cada enchufada con un número de dispositivo nuevo)\n"
         "\n"
         "Ejemplo:\n"
         "  rq-medidor-emulado --registros lectura.bin -- rivivu-quibel &\n"
         "  kill -USR1 $!   desenchufa el medidor; otra vez, lo vuelve a enchufar\n";
}

}  // namespace rq::emulado
