// The local HTTP service on 127.0.0.1:47823 that hands readings to the page.
//
// Threading contract: every listener and connection callback, the framing, the routing and the
// status answer run on the one serial queue "servidor" (one io_context thread); the reader's
// snapshot never waits for the reader's queue. A read's answer is sent from the reader's queue
// and touches only its connection. Callbacks hold the service weakly: once it is discarded they
// do nothing, and its destructor closes every connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/sockets.h"
#include "reader/rivivu.h"
#include "server/red.h"

namespace rq {

class Servidor : public std::enable_shared_from_this<Servidor> {
 public:
  static constexpr std::uint16_t puerto = 47823;

  // Where the service writes its log lines (Registro::anotar in the agent).
  using Anotar = std::function<void(const std::string&)>;

  // Builds the service; no network activity. `puertoEscucha` is 47823 for the agent, 0 in tests;
  // `maxConexiones` the most connections it holds open at once (red::Escucha::maxAbiertasPara
  // the process's descriptor limit, in the agent).
  static std::shared_ptr<Servidor> crear(std::shared_ptr<Rivivu> rivivu, std::string version,
                                         std::uint16_t puertoEscucha = puerto, Anotar anotar = {},
                                         std::size_t maxConexiones = red::Escucha::maxAbiertasPorDefecto);
  ~Servidor();

  // Binds 127.0.0.1 and starts accepting. Throws rq::Error whose description says why the
  // listener could not be created (the port is taken, say).
  void iniciar();
  // Starts from `escucha`, a socket already listening on 127.0.0.1 that another image of the
  // agent (across an exec) or another session's agent handed over, instead of binding, so the
  // port is never free in between. Throws rq::Error when it is not one; the handle then stays
  // the caller's, open.
  void iniciarCon(sockets::Nativo escucha);
  // A socket already listening on 127.0.0.1:`puertoEscucha`, bound before the rest of the
  // program is up, for iniciarCon() to take (or for the agent to hand to another session's);
  // none when the port cannot be had now. Any thread, no service needed.
  static std::optional<sockets::Nativo> reservarPuerto(std::uint16_t puertoEscucha = puerto);
  // Lets the port go for another agent (this session is no longer the one at the screen): stops
  // accepting, and every page still waiting for a reading gets the time-out's answer at once
  // ("sin_medidor"). A reading that comes later stays stored for this user. iniciar() listens
  // again. Same thread as iniciar().
  void dejarDeEscuchar();
  // As dejarDeEscuchar(), but the listening socket is not closed: it is given up still
  // listening, for another image or process to take with iniciarCon(); peers that come in
  // between wait in its backlog and none is refused. Nothing when not listening. Same thread as
  // iniciar(); waits for the service's queue.
  std::optional<sockets::Nativo> cederEscucha();
  // The port actually bound (useful with port 0); 0 before iniciar() and after dejarDeEscuchar().
  std::uint16_t puertoLocal() const;

 private:
  Servidor(std::shared_ptr<Rivivu> rivivu, std::string version, std::uint16_t puertoEscucha, Anotar anotar,
           std::size_t maxConexiones);
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rq
