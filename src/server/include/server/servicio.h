// The local HTTP service over any reader: the listener, the framing of each connection, the
// routes and the answers. Servidor runs it over the real reader; tests and the fuzzer run it
// over stand-ins.
//
// Threading contract: every listener and connection callback, the framing and the routing run on
// the service's queue "servidor". The status answer is built on the thread "servidor.estado",
// which waits for the reader's snapshot, and a read's answer on the reader's thread; both touch
// only their connection. Callbacks hold the service weakly: once it is discarded they do
// nothing, and its destructor closes every connection and ends the queue's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/http.h"
#include "server/red.h"
#include "server/rutas.h"

namespace rq {

class ServicioHttp : public std::enable_shared_from_this<ServicioHttp> {
 public:
  // Builds the service and starts its queue; no network activity.
  static std::shared_ptr<ServicioHttp> crear(std::shared_ptr<rutas::Lector> lector, std::string version,
                                             std::uint16_t puerto, std::string nombreCola = "servidor");
  ~ServicioHttp();
  ServicioHttp(const ServicioHttp&) = delete;
  ServicioHttp& operator=(const ServicioHttp&) = delete;

  // Binds 127.0.0.1 on the port given at construction and starts accepting. Throws rq::Error
  // when the listener cannot be created. A second call does nothing.
  void iniciar();
  // The port actually bound; 0 before iniciar(). Any thread.
  std::uint16_t puertoLocal() const { return puertoLocal_.load(); }

  // Serves one connection: receives until the request is framed, then routes and answers it.
  // On the service's queue (the listener calls it there).
  void atender(std::shared_ptr<red::Conexion> conexion);

  // Sends the answer as one final message and closes the connection once it has been sent.
  static void responder(const std::shared_ptr<red::Conexion>& conexion, const http::Respuesta& respuesta);
  static void enviarYCerrar(const std::shared_ptr<red::Conexion>& conexion, std::string bytes);

 private:
  ServicioHttp(std::shared_ptr<rutas::Lector> lector, std::string version, std::uint16_t puerto,
               const std::string& nombreCola);
  void recibir(std::shared_ptr<red::Conexion> conexion, http::Marco marco);
  void procesar(const std::shared_ptr<red::Conexion>& conexion, const http::Peticion& peticion);

  std::shared_ptr<rutas::Lector> lector_;
  const std::string version_;
  const std::uint16_t puerto_;
  std::shared_ptr<red::Contexto> contexto_;
  std::shared_ptr<red::Escucha> escucha_;
  std::atomic<std::uint16_t> puertoLocal_{0};

  // Status requests wait here for the reader's snapshot, which the thread "servidor.estado"
  // takes: resumen() waits for the reader's queue, and that wait must not hold up accepting and
  // framing. Every request that arrives while one snapshot is being taken shares the next one,
  // which is taken after all of them arrived.
  struct EstadoPendiente {
    std::shared_ptr<red::Conexion> conexion;
    std::string origen;
  };
  void tomarInstantaneas();
  std::mutex mutexEstado_;
  std::condition_variable hayEstado_;
  std::vector<EstadoPendiente> estadosPendientes_;
  bool terminar_ = false;
  bool durmiendo_ = false;                  // the thread waits for the condition
  std::atomic<bool> hayPendientes_{false};  // what the thread looks at while it spins
  std::thread hiloEstado_;
};

}  // namespace rq
