// The local HTTP service over any reader: the listener, the framing of each connection and the
// hand-over of every complete request to the routes (rutas::procesar). Servidor runs it over the
// real reader; tests run it over stand-ins.
//
// Threading contract: every listener and connection callback, the framing, the routing and the
// status answer run on the service's queue "servidor" (the reader's snapshot never waits for the
// reader's queue). A read's answer is sent from wherever the reader offers it (its queue) and
// touches only its connection. Callbacks hold the service weakly: once it is discarded they do
// nothing, and its destructor closes every connection and ends the queue's thread. What only the
// queue touches is declared so (RQ_DE_LA_COLA, platform/exclusion.h), and the clang preset
// checks it. iniciar(), iniciarCon(), dejarDeEscuchar() and cederEscucha() are called from one
// thread (the main thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "platform/exclusion.h"
#include "platform/reloj.h"
#include "server/http.h"
#include "server/red.h"
#include "server/rutas.h"

namespace rq {

struct OpcionesServicio {
  std::string nombreCola = "servidor";
  // A connection that has not delivered its whole request (header block and announced body)
  // this many seconds after it was accepted is closed without an answer, so peers that never
  // finish cannot hold the service's descriptors. Measured on `reloj`'s monotonic time.
  double limitePeticion = 10.0;
  Reloj* reloj = nullptr;  // the real clock when not given
  // The activity log: what escaped a callback of the service's thread, and the connections
  // refused to other users. Nothing is written when empty.
  std::function<void(const std::string&)> anotar;
  // Only this user's programs (and root's) are served: see server/portero.h. Tests of other
  // parts may do without it.
  bool soloEsteUsuario = true;
  // The most connections held open at once (server/red.h says why this many). At the cap, a
  // peer that comes makes the connection that has been receiving its request the longest close
  // without an answer, so peers that send slowly cannot keep the page out; when every open one
  // has delivered its request, the peer waits for one to close.
  std::size_t maxConexiones = red::Escucha::maxAbiertasPorDefecto;
};

class ServicioHttp : public std::enable_shared_from_this<ServicioHttp> {
 public:
  using Opciones = OpcionesServicio;

  // Builds the service and starts its queue; no network activity.
  static std::shared_ptr<ServicioHttp> crear(std::shared_ptr<rutas::Lector> lector, std::string version,
                                             std::uint16_t puerto, Opciones opciones = {});
  ~ServicioHttp();
  ServicioHttp(const ServicioHttp&) = delete;
  ServicioHttp& operator=(const ServicioHttp&) = delete;

  // Binds 127.0.0.1 on the port given at construction and starts accepting. Throws rq::Error
  // when the listener cannot be created. A second call does nothing.
  void iniciar();
  // Starts accepting on `escucha`, a socket already listening on 127.0.0.1 that another image
  // or process handed over, instead of binding (red::Escucha::adoptar). Throws rq::Error when it
  // is not one, leaving the handle open. Nothing when already listening.
  void iniciarCon(sockets::Nativo escucha);
  // Stops accepting and lets the port go (the socket is closed on the service's queue, at once
  // after); connections already accepted are served to their end. iniciar() listens again.
  void dejarDeEscuchar();
  // Stops accepting and gives up the listening socket still open and listening, for another
  // image or process to take (peers that come meanwhile wait in its backlog); connections
  // already accepted are served to their end. Nothing when not listening. Waits for the
  // service's queue.
  std::optional<sockets::Nativo> cederEscucha();
  // The port actually bound; 0 before iniciar(). Any thread.
  std::uint16_t puertoLocal() const { return puertoLocal_.load(); }

 private:
  // A connection whose request has not been framed yet.
  struct Entrante {
    std::shared_ptr<red::Conexion> conexion;
    http::Marco marco;
    Monotono limite;                            // closed without an answer when still here then
    std::list<std::shared_ptr<Entrante>>::iterator enCurso;  // its place in enCurso_
    bool terminado = false;                     // framed or closed: no longer in enCurso_
  };

  ServicioHttp(std::shared_ptr<rutas::Lector> lector, std::string version, std::uint16_t puerto, Opciones opciones);
  void escuchar(std::shared_ptr<red::Escucha> escucha);
  // Serves one connection: receives until the request is framed, then hands it to the routes.
  // The listener calls it on the service's queue.
  void atender(std::shared_ptr<red::Conexion> conexion) RQ_EN_LA_COLA(enCola_);
  void recibir(std::shared_ptr<Entrante> entrante) RQ_EN_LA_COLA(enCola_);
  void terminar(Entrante& entrante) RQ_EN_LA_COLA(enCola_);
  void hacerLugar() RQ_EN_LA_COLA(enCola_);
  void armarBarrido() RQ_EN_LA_COLA(enCola_);
  void barrer() RQ_EN_LA_COLA(enCola_);

  rutas::Entorno entorno_;
  const std::uint16_t puerto_;
  Reloj& reloj_;
  const double limitePeticion_;
  const std::size_t maxConexiones_;
  const std::function<void(const std::string&)> anotar_;
  const bool soloEsteUsuario_;
  std::shared_ptr<red::Contexto> contexto_;
  std::shared_ptr<red::Escucha> escucha_;
  std::atomic<std::uint16_t> puertoLocal_{0};

  // The service's queue as a capability (platform/exclusion.h): what only its callbacks touch.
  HiloDeCola enCola_{*contexto_};
  // The connections still receiving their request, oldest first. All share one time limit, so
  // the oldest is always the next to run out and one timer suffices.
  std::list<std::shared_ptr<Entrante>> enCurso_ RQ_DE_LA_COLA(enCola_);
  bool barridoArmado_ RQ_DE_LA_COLA(enCola_) = false;
};

}  // namespace rq
