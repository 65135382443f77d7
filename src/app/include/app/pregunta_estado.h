// Asking whatever listens on the agent's port whether it is an agent of this program: the one
// question that tells another user's Rivivu Quibel from any other program that holds the port.
// Blocking, with a deadline; used once, when a start or a hand-over finds the port taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rq {

// The version an HTTP response carries when it is an agent's answer to GET /estado: status 200,
// a JSON object body with "ok": true and a text "version". Nothing for any other response.
std::optional<std::string> versionDeRespuesta(std::string_view respuesta);

// GET /estado to 127.0.0.1:`puerto`, sent from `origen` (the page's origin, which the agent
// accepts): true when the answer is an agent's (versionDeRespuesta), false when something else
// answered or the connection was refused or closed, nothing when no whole answer came within
// `plazo` (an agent that hangs is not told from a program that never answers).
std::optional<bool> esAgenteEnPuerto(std::uint16_t puerto, std::string_view origen, std::chrono::milliseconds plazo);

}  // namespace rq
