// The routes of the local service: who asks (the origin rule), what is asked (method and path),
// and the one answer each request gets. The reader is reached through the small interface
// Lector, so the routes are exercised with a stand-in as well as with the real reader.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "reader/rivivu.h"
#include "server/http.h"

namespace rq::rutas {

// What the routes need from the reader service.
class Lector {
 public:
  virtual ~Lector() = default;
  // A consistent snapshot; never blocks, callable from any thread.
  virtual Rivivu::Resumen resumen() = 0;
  // Asks for a reading, waiting at most `esperar` seconds; the completion runs exactly once, on
  // whichever thread the reader chooses, and must not call resumen().
  virtual void pedir(double esperar, Rivivu::Completion completion) = 0;
};

// The seconds a read waits, from the request body: a numeric member `esperar` of a top-level
// object, clamped to 1..120; 60 for anything else (no body, invalid JSON, no such member, not a
// number). Reads the body as a stream, so no nesting depth can exhaust the stack.
double esperaDe(std::string_view cuerpo);

// Where routing leads, before the reader is asked anything.
struct Decision {
  enum class Tipo {
    responder,  // answer `respuesta` right away
    estado,     // answer with a snapshot of the reader (origin in `origen`)
    leer,       // ask the reader for a reading waiting `esperar` seconds (origin in `origen`)
  };
  Tipo tipo = Tipo::responder;
  http::Respuesta respuesta;
  std::string origen;
  double esperar = 0;
};
Decision decidir(const http::Peticion& peticion);

// The answers built from what the reader gives.
http::Respuesta respuestaEstado(const Rivivu::Resumen& resumen, std::string_view version, std::string origen);
http::Respuesta respuestaLectura(const Rivivu::Resultado& resultado, std::string origen);
nlohmann::json cuerpoLectura(const Lectura& lectura);

// Routes one request: `responder` is called exactly once, at once or, for a read, from the
// reader's completion.
void procesar(const http::Peticion& peticion, std::string_view version, Lector& lector,
              std::function<void(http::Respuesta)> responder);

}  // namespace rq::rutas
