// libFuzzer target over the pure pieces of the local service: framing of a received byte
// stream cut into chunks, header lookup, and the routing and answering that the service runs
// for every request (rutas::procesar), with stand-ins for the reader and the connection.
//
// Input: the first byte chooses how the rest is cut (low 6 bits: chunk size 1..64, 0 meaning
// chunks of the largest receive) and whether the rest is repeated past the re-arm limit (high
// bit; then in chunks 512 times larger), so the size limits are reached without huge inputs;
// bit 6 ends the stream with an error instead of an orderly end, and then a read finds its peer
// gone. The rest is what a peer sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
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
  Uuid pedir(double esperar, Rivivu::Oferta oferta) override {
    REQUIERE(esperar >= 1.0 && esperar <= 120.0);
    if (++n_ % 2) {
      oferta(std::make_shared<const Lectura>(Lectura{"S\xff" "1", {0, 255, 3, 4}, RelojVirtual::instanteInicial()}));
    } else {
      oferta(Rivivu::errorSinMedidor());
    }
    return Uuid{};
  }
  void retirar(const Uuid&) override {}
  void devolver(std::shared_ptr<const Lectura>) override {}

 private:
  int n_ = 0;
};

// A connection that checks every answer it is sent; every other one has already gone.
class ParComprobador final : public rutas::Par {
 public:
  explicit ParComprobador(bool sigue) : sigue_(sigue) {}
  using rutas::Par::responder;
  void responder(std::shared_ptr<const std::string> respuesta, std::function<void()>) override {
    ++respuestas;
    comprobarRespuesta(*respuesta);
  }
  bool sigueAhi() override { return sigue_; }
  void vigilar(std::function<void()> alIrse) override {
    if (!sigue_) alIrse();
  }

  int respuestas = 0;

 private:
  static void comprobarRespuesta(const std::string& bytes) {
    REQUIERE(bytes.rfind("HTTP/1.1 ", 0) == 0);
    const std::size_t fin = bytes.find("\r\n\r\n");
    REQUIERE(fin != std::string::npos);
    const std::string_view cuerpo = std::string_view(bytes).substr(fin + 4);
    const std::string largo = "\r\nContent-Length: " + std::to_string(cuerpo.size()) + "\r\n";
    REQUIERE(bytes.find(largo) != std::string::npos && bytes.find(largo) < fin);
    REQUIERE(utf8Valido(bytes));
    if (bytes.rfind("HTTP/1.1 204 ", 0) == 0) REQUIERE(cuerpo.empty());
    if (!cuerpo.empty()) REQUIERE(nlohmann::json::accept(cuerpo));
    // Only an allowed origin is ever echoed.
    constexpr std::string_view eco = "\r\nAccess-Control-Allow-Origin: ";
    const std::size_t donde = bytes.find(eco);
    if (donde != std::string::npos && donde < fin) {
      const std::size_t inicio = donde + eco.size();
      REQUIERE(http::origenPermitido(bytes.substr(inicio, bytes.find("\r\n", inicio) - inicio)));
    }
  }

  bool sigue_;
};

void atender(const http::Peticion& p, bool sigue) {
  REQUIERE(utf8Valido(p.cabecera));
  const rutas::Entorno entorno{std::make_shared<LectorInmediato>(), "1.0.0"};
  auto par = std::make_shared<ParComprobador>(sigue);
  rutas::procesar(p, entorno, par);
  // Every request is answered once, except a read whose peer had gone by the time it came.
  const bool leerSinPar = !sigue && rutas::decidir(p).tipo == rutas::Decision::Tipo::leer;
  REQUIERE(par->respuestas == (leerSinPar ? 0 : 1));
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
        atender(paso.peticion, !conError);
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
