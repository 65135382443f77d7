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
#include <string>

#include "reader/rivivu.h"

namespace rq {

class Servidor : public std::enable_shared_from_this<Servidor> {
 public:
  static constexpr std::uint16_t puerto = 47823;

  // Where the service writes its log lines (Registro::anotar in the agent).
  using Anotar = std::function<void(const std::string&)>;

  // Builds the service; no network activity. `puertoEscucha` is 47823 for the agent, 0 in tests.
  static std::shared_ptr<Servidor> crear(std::shared_ptr<Rivivu> rivivu, std::string version,
                                         std::uint16_t puertoEscucha = puerto, Anotar anotar = {});
  ~Servidor();

  // Binds 127.0.0.1 and starts accepting. Throws rq::Error whose description says why the
  // listener could not be created (the port is taken, say).
  void iniciar();
  // Lets the port go for another agent (this session is no longer the one at the screen): stops
  // accepting, and every page still waiting for a reading gets the time-out's answer at once
  // ("sin_medidor"). A reading that comes later stays stored for this user. iniciar() listens
  // again. Same thread as iniciar().
  void dejarDeEscuchar();
  // The port actually bound (useful with port 0); 0 before iniciar() and after dejarDeEscuchar().
  std::uint16_t puertoLocal() const;

 private:
  Servidor(std::shared_ptr<Rivivu> rivivu, std::string version, std::uint16_t puertoEscucha, Anotar anotar);
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rq
