// Only this user's programs are served: for every accepted connection the service asks who owns
// the peer's socket (platform/dueno_socket.h) and closes the connection without an answer when
// it belongs to another user. Root (on Windows LocalSystem) is let through, since it can read
// this user's memory anyway and IT's checks run as root. A peer whose owner cannot be found is refused: on Linux the
// kernel always knows a live socket's owner, so that only happens to a peer already gone.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dueno_socket.h"

namespace rq {

// Whether a peer whose socket `dueno` owns may be served by the agent running as `propio`.
bool parAdmitido(const std::optional<dueno::Usuario>& dueno, const dueno::Usuario& propio);

// The check as the listener asks it, on the service's thread only, about the peers one turn
// accepted at once. The log gets one line per other user refused (and one for peers of unknown
// owner), however many connections they make.
class Portero {
 public:
  // Each peer's owner, in their order, asked about its socket: its own end is the peer's and
  // its peer the service's `local`.
  using Consulta =
      std::function<std::vector<std::optional<dueno::Usuario>>(const std::vector<dueno::Pregunta>& preguntas)>;
  using Anotar = std::function<void(const std::string&)>;

  // `consulta` asks the kernel (a dueno::Sondeo of its own, opened now, so that a question never
  // needs a new descriptor: the service may have none left when it accepts; on Linux every
  // peer of one turn in one exchange) unless a test gives another.
  Portero(dueno::Usuario propio, Anotar anotar, Consulta consulta = {});
  std::vector<bool> operator()(const std::vector<dueno::Extremo>& pares, const dueno::Extremo& local);

 private:
  const dueno::Usuario propio_;
  const Anotar anotar_;
  const Consulta consulta_;
  std::set<std::optional<dueno::Usuario>> anotados_;
};

}  // namespace rq
