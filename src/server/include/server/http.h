// The HTTP/1.1 pieces of the local service as pure functions over bytes and text: framing one
// request out of received chunks, header lookup, the request line, the origin rule and the bytes
// of an answer. Nothing here touches a socket or a queue, so all of it is tested and fuzzed by
// feeding it chunk sequences.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace rq::http {

// A receive brings at least 1 and at most this many bytes.
inline constexpr std::size_t trozoMaximo = 16384;
// Another receive is armed only while the accumulated request is at most this long, so a peer
// can make one connection hold at most limiteRearme + trozoMaximo bytes.
inline constexpr std::size_t limiteRearme = 65536;

// One complete request as framing hands it over.
struct Peticion {
  std::string cabecera;  // request line and header lines, UTF-8 (invalid bytes as U+FFFD), CR LF between lines, no blank line
  std::string cuerpo;    // at most Content-Length bytes; fewer when the peer stopped sending early
};

// What to do with a connection after one receive.
struct Paso {
  enum class Accion {
    entregar,  // the request is complete: hand `peticion` over; read nothing more
    seguir,    // arm another receive; `acumulado` now holds everything so far
    cerrar,    // close without an answer
  };
  Accion accion;
  Peticion peticion;  // only for entregar
};

// What one connection has received so far. Besides the bytes, it remembers how far the
// terminator has been searched for and, once found, where the header block ends, so that a
// request trickling in one byte at a time costs linear work.
struct Marco {
  std::string acumulado;
  std::size_t revisado = 0;                        // no terminator starts before this offset
  std::size_t finCabecera = std::string::npos;     // offset of CR LF CR LF once found
  std::int64_t largo = 0;                          // the body length, once the header is complete
  std::string cabecera;                            // the decoded header text, once complete
};

// One framing step: `recibido` is this receive's bytes (possibly none), `completo` tells that the
// peer has finished sending, `error` that the receive failed.
Paso enmarcar(Marco& marco, std::string_view recibido, bool completo, bool error);

// The value of the first header line whose name, trimmed and lower-cased, equals `nombre`
// (already lower case), trimmed of spaces and tabs; nothing when no line has it. The request
// line is never examined; lines end only at CR LF.
std::optional<std::string> valor(std::string_view cabecera, std::string_view nombre);

// Content-Length as a body length: an optional sign, one or more ASCII digits and nothing else,
// in the signed 64-bit range. Missing, malformed or negative is 0.
std::int64_t longitudCuerpo(const std::optional<std::string>& texto);

// Method and path of the request line: pieces split at spaces, runs of spaces counting as one.
// The method is empty when there is no piece, the path "/" when there is no second one.
struct LineaPeticion {
  std::string metodo;
  std::string ruta;
};
LineaPeticion lineaPeticion(std::string_view cabecera);

// The two origins served: the page's (the build setting RQ_PAGINA) and the development one.
inline constexpr std::string_view origenDesarrollo = "http://localhost:8765";
const std::array<std::string, 2>& origenes();
// Exact, case-sensitive membership: no normalisation of any kind.
bool origenPermitido(const std::optional<std::string>& origen);

// More origins served besides the two: none in the shipped agent, which has no way to add any.
// The development agent's --origen (a developer's own page) fills them once, before the service
// starts, through its own OrigenesDeDesarrollo (tools/simulado); they are read without a lock.
class OtrosOrigenes {
  friend struct OrigenesDeDesarrollo;
  friend bool origenPermitido(const std::optional<std::string>& origen);
  static std::vector<std::string>& lista();
};

// One answer: status, an optional JSON object for the body, the origin to echo (when any) and
// whether the preflight headers go with it (only when an origin is echoed).
struct Respuesta {
  int estado = 200;
  std::optional<nlohmann::json> cuerpo;
  std::optional<std::string> origen;
  bool preflight = false;
};

// "OK" for 200, "No Content" for 204, "Error" for any other code.
std::string_view razon(int estado);
// The whole answer as sent: status line, header lines in their fixed order, blank line and the
// compact JSON body, with Content-Length equal to the body's bytes.
std::string construir(const Respuesta& respuesta);
// The same with the body given as compact JSON text already written (`respuesta.cuerpo` unused).
std::string construir(const Respuesta& respuesta, std::string_view cuerpoJson);

}  // namespace rq::http
