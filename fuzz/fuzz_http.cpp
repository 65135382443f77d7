// libFuzzer target over the pure pieces of the local service: framing of a received byte
// stream cut into chunks, header lookup, routing with a stand-in reader and the answer bytes.
//
// Input: the first byte chooses how the rest is cut (low 6 bits: chunk size 1..64, 0 meaning
// chunks of the largest receive) and whether the rest is repeated past the re-arm limit (high
// bit; then in chunks 512 times larger), so the size limits are reached without huge inputs;
// bit 6 ends the stream with an error instead of an orderly end. The rest is what a peer sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/texto.h"
#include "server/http.h"
#include "server/rutas.h"
#include "simulacion/reloj_virtual.h"

namespace {

using namespace rq;

#define REQUIERE(c) \
  do {              \
    if (!(c)) std::abort(); \
  } while (0)

// Answers every read at once, alternately with a reading and with the time-out.
class LectorInmediato final : public rutas::Lector {
 public:
  Rivivu::Resumen resumen() override { return {Rivivu::Estado::error, "Esperando que el medidor muestre Lnk…", true, false}; }
  void pedir(double esperar, Rivivu::Completion completion) override {
    REQUIERE(esperar >= 1.0 && esperar <= 120.0);
    if (++n_ % 2) {
      completion(Lectura{"S\xff" "1", {0, 255, 3, 4}, RelojVirtual::instanteInicial()});
    } else {
      completion(Rivivu::errorSinMedidor());
    }
  }

 private:
  int n_ = 0;
};

void comprobarRespuesta(const http::Respuesta& r) {
  const std::string bytes = http::construir(r);
  REQUIERE(bytes.rfind("HTTP/1.1 ", 0) == 0);
  const std::size_t fin = bytes.find("\r\n\r\n");
  REQUIERE(fin != std::string::npos);
  const std::string_view cuerpo = std::string_view(bytes).substr(fin + 4);
  const std::string largo = "\r\nContent-Length: " + std::to_string(cuerpo.size()) + "\r\n";
  REQUIERE(bytes.find(largo) != std::string::npos && bytes.find(largo) < fin);
  REQUIERE(utf8Valido(bytes));
  if (r.estado == 204) REQUIERE(cuerpo.empty());
  if (!cuerpo.empty()) REQUIERE(nlohmann::json::accept(cuerpo));
  // Only an allowed origin is ever echoed.
  if (r.origen) REQUIERE(http::origenPermitido(r.origen));
}

void atender(const http::Peticion& p) {
  REQUIERE(utf8Valido(p.cabecera));
  LectorInmediato lector;
  int respuestas = 0;
  rutas::procesar(p, "1.0.0", lector, [&](http::Respuesta r) {
    ++respuestas;
    comprobarRespuesta(r);
  });
  REQUIERE(respuestas == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  if (largo == 0) return 0;
  const std::uint8_t modo = datos[0];
  std::string flujo(reinterpret_cast<const char*>(datos + 1), largo - 1);

  // The lookups on the raw text, as framing and routing use them.
  const std::string texto = utf8ConReemplazo(flujo);
  (void)http::valor(texto, "origin");
  (void)http::longitudCuerpo(http::valor(texto, "content-length"));
  const double espera = rutas::esperaDe(flujo);
  REQUIERE(espera >= 1.0 && espera <= 120.0);

  std::size_t trozo = (modo & 0x3F) ? (modo & 0x3F) : http::trozoMaximo;
  if ((modo & 0x80) && !flujo.empty()) {
    // Past the re-arm limit, in chunks large enough to keep each run short.
    while (flujo.size() <= http::limiteRearme + http::trozoMaximo) flujo += flujo;
    trozo = std::min<std::size_t>(trozo * 512, http::trozoMaximo);
  }
  const bool conError = modo & 0x40;

  http::Marco marco;
  std::size_t pos = 0;
  bool terminado = false;
  while (!terminado) {
    const bool ultimo = pos >= flujo.size();
    const std::string_view parte = ultimo ? std::string_view() : std::string_view(flujo).substr(pos, trozo);
    pos += parte.size();
    const http::Paso paso = http::enmarcar(marco, parte, ultimo && !conError, ultimo && conError);
    switch (paso.accion) {
      case http::Paso::Accion::entregar:
        atender(paso.peticion);
        terminado = true;
        break;
      case http::Paso::Accion::cerrar:
        terminado = true;
        break;
      case http::Paso::Accion::seguir:
        // A receive is armed only while at most the re-arm limit is held.
        REQUIERE(marco.acumulado.size() <= http::limiteRearme);
        REQUIERE(!ultimo);
        break;
    }
  }
  return 0;
}
