// The hand-over of the HTTP service's listening socket between the agents of two users'
// sessions on one seat, so that the port is never free while the screen changes hands.
//
// The agent whose session goes behind does not close its listener: it offers it (Oferta) on a
// local socket named after the seat, in Linux's abstract namespace (nothing on disk to plant or
// leave behind). The agent whose session comes to the screen asks for it (pedir): it connects,
// the giver checks the comer's user as the kernel took it (SO_PEERCRED) against the session
// manager, sends the listening descriptor (SCM_RIGHTS), waits for the comer to say it has it,
// and only then closes its own copy. The comer checks the giver's user the same way. Peers that
// come to the port meanwhile wait in its backlog: none is refused, and no other program can bind.
//
// Linux only. Elsewhere disponible() is false, ofrecer() throws and pedir() finds nobody: on
// macOS the agents of two users have no such seat to meet on yet, and Windows hands its console
// over by another mechanism.
//
// Threading contract: the offer waits for comers on the loop it is given (the small watchers'),
// which only accepts them and reads their user; `admitir`, the sending and `alEntregar` run on
// `dondeAdmitir` (the main queue in the agent, where the session manager is asked). retirar()
// and the destructor may be called from any thread. pedir() blocks the calling thread for at most
// `esperaMs`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bucle.h"
#include "platform/cola.h"
#include "platform/dueno_socket.h"
#include "platform/sockets.h"

namespace rq::relevo {

// Whether this system can hand a listener over between sessions.
bool disponible();

// The abstract socket's name for seat `asiento` (its first byte is NUL). Nothing when the seat's
// id is not one a session manager gives (letters, digits, '-', '_'; 1 to 64 of them).
std::optional<std::string> nombre(std::string_view asiento);

// Says whether a local user may take part: the comer for the giver, the giver for the comer.
using Admitir = std::function<bool(const dueno::Usuario& usuario)>;

class Oferta {
 public:
  // Called once the listener has passed to `usuario`'s agent and this one's copy is closed.
  using AlEntregar = std::function<void(const dueno::Usuario& usuario)>;

  // Offers `escucha` under `nombre` until a comer `admitir` takes it, or retirar(). Throws rq::Error
  // when the name cannot be had (another offer holds it); `escucha` then stays the caller's.
  static std::shared_ptr<Oferta> ofrecer(BucleEventos& bucle, Ejecutor& dondeAdmitir, const std::string& nombre,
                                         sockets::Nativo escucha, Admitir admitir, AlEntregar alEntregar);
  virtual ~Oferta() = default;
  // Ends the offer: the listener back when nobody took it (then it is the caller's again).
  virtual std::optional<sockets::Nativo> retirar() = 0;
};

// Takes the listener offered under `nombre` from a giver `admitir` accepts; nothing when nobody
// offers one, the giver is refused or refuses, or it does not come within `esperaMs`.
std::optional<sockets::Nativo> pedir(const std::string& nombre, const Admitir& admitir, int esperaMs);

}  // namespace rq::relevo
