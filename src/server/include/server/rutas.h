// The routes of the local service: who asks (the origin rule), what is asked (method and path),
// and the one answer each request gets. This is the one place where a route is decided and
// answered: the service runs it for every framed request, and the tests and the fuzzer drive
// it with stand-ins for the reader (Lector) and for the connection (Par).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exclusion.h"
#include "platform/uuid.h"
#include "reader/rivivu.h"
#include "server/http.h"

namespace rq::rutas {

// What the routes need from the reader service.
class Lector {
 public:
  virtual ~Lector() = default;
  // A consistent snapshot. It never waits for work on the reader's queue (the reader keeps a
  // published copy under a small lock of its own), so it may be called from any thread: the
  // service's queue calls it for every status request, and it stays callable from work on the
  // reader's queue.
  virtual Rivivu::Resumen resumen() = 0;
  // Asks for a reading, waiting at most `esperar` seconds; returns the request's id at once.
  // `oferta` is offered the reading or the time-out error at most once, on whichever thread the
  // reader chooses, and says whether it took it: a refused reading is not consumed. The offer
  // must return quickly and must not otherwise wait for the reader.
  virtual Uuid pedir(double esperar, Rivivu::Oferta oferta) = 0;
  // Withdraws the waiting request `id`: its offer never runs. Any thread; nothing happens when
  // the request was already answered.
  virtual void retirar(const Uuid& id) = 0;
  // The page that an offer handed `lectura` to did not get it (the send failed): the reader puts
  // it back once every page of that hand-out has failed (Rivivu::devolver). Any thread.
  virtual void devolver(std::shared_ptr<const Lectura> lectura) = 0;
};

// The routes' view of the real reader.
std::shared_ptr<Lector> lectorDe(std::shared_ptr<Rivivu> rivivu);

// The connection a request came on, as the routes see it.
class Par {
 public:
  virtual ~Par() = default;
  // Sends `respuesta` whole as the last thing on the connection, then closes it; `siFalla`, when
  // given, runs once (on whichever thread learns it) if the answer could not be handed to the
  // system. Any thread.
  virtual void responder(std::shared_ptr<const std::string> respuesta, std::function<void()> siFalla) = 0;
  void responder(std::shared_ptr<const std::string> respuesta) { responder(std::move(respuesta), nullptr); }
  // False once the peer is known to have gone: it finished sending or reset the connection, or
  // the connection was closed here. Asks the system, so it is current. Any thread.
  virtual bool sigueAhi() = 0;
  // From now on, runs `alIrse` once (on the service's queue, never inside this call) when the
  // peer goes before it has been answered; the connection is closed then (at once, when the
  // peer has gone already). Called at most once, on the service's queue.
  virtual void vigilar(std::function<void()> alIrse) = 0;
};

// The answers that carry a reading, built once per reading and origin and shared by every
// request the reading reaches. Keeps only the answers of the last reading. Any thread.
class RespuestasLectura {
 public:
  // `causa` goes with a time-out's answer.
  std::shared_ptr<const std::string> para(const Rivivu::Ofrecido& ofrecido, const std::string& origen,
                                          Rivivu::Causa causa);

 private:
  Exclusion mutex_;
  std::weak_ptr<const Lectura> lectura_ RQ_GUARDADO_POR(mutex_);  // the reading the answers below belong to
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> porOrigen_ RQ_GUARDADO_POR(mutex_);
};

// The status answer kept ready: built again only when the snapshot it was built from, or the
// origin it goes to, is no longer the one asked for, so every answer is the current snapshot's
// while a page polling an unchanged reader costs no JSON at all. Any thread.
class RespuestaEstado {
 public:
  std::shared_ptr<const std::string> para(const Rivivu::Resumen& resumen, std::string_view version,
                                          const std::string& origen);

 private:
  Exclusion mutex_;
  std::optional<Rivivu::Resumen> resumen_ RQ_GUARDADO_POR(mutex_);
  std::string version_ RQ_GUARDADO_POR(mutex_);
  std::string origen_ RQ_GUARDADO_POR(mutex_);
  std::shared_ptr<const std::string> bytes_ RQ_GUARDADO_POR(mutex_);
};

// What the routes answer from.
struct Entorno {
  std::shared_ptr<Lector> lector;
  std::string version;  // reported by the status route
  std::shared_ptr<RespuestasLectura> lecturas = std::make_shared<RespuestasLectura>();
  std::shared_ptr<RespuestaEstado> estado = std::make_shared<RespuestaEstado>();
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
// A read that ended without a reading: "sin_medidor" with the reader's `causa` for the time-out,
// else the error's text.
http::Respuesta respuestaFallo(const Error& error, std::string origen, Rivivu::Causa causa);
// The whole answer that carries a reading, written straight out rather than through a JSON
// tree: records can be large, and one reading may go to many requests at once.
std::string bytesLectura(const Lectura& lectura, const std::string& origen);

// Routes one request and answers it on `par`: at once, or for a read when the reader offers the
// outcome to a peer that is still there. A waiting read whose peer goes is withdrawn; a reading
// whose send fails is handed back to the reader.
void procesar(const http::Peticion& peticion, const Entorno& entorno, std::shared_ptr<Par> par);

}  // namespace rq::rutas
