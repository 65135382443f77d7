// Who already listens on the agent's port, so that the development agent does not start beside an
// installed agent: the page would talk to that one and never see the simulated meter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rq::simulado {

// Nothing when nobody accepts a connection on 127.0.0.1:`puerto`. Otherwise who does, in words
// for the developer: "otro agente Rivivu Quibel (versión 1.0.0)" when GET /estado answers as the
// agent does, else "otro programa". Waits at most about `segundos` for the answer.
std::optional<std::string> ocupanteDelPuerto(std::uint16_t puerto, double segundos = 2.0);

// The text of an agent's GET /estado answer (status line, headers, body): its version, when it
// is one.
std::optional<std::string> versionDeAgente(const std::string& respuesta);

}  // namespace rq::simulado
