// How a second start of the agent reaches the one that runs: the running instance listens on a
// Unix-domain socket next to its instance lock (in $XDG_RUNTIME_DIR, the user's own folder), and
// a later start, once the lock has told it another instance runs, connects to it.
//
// The exchange, one line each way: the later start sends the activation token it was launched
// with (XDG_ACTIVATION_TOKEN; possibly empty) and a line feed; the running instance tries to
// bring its window forward and answers one word of presencia.h and a line feed, saying what the
// user now has on screen. A later start that gets no word within its time limit (an older
// agent, a busy one) goes on without one.
//
// A socket and not a signal: nothing happens when nobody listens (a signal with no handler yet in
// place would end the running agent), it needs no process id, and the kernel tells the listener
// who connects, so only our own user is heard.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/presencia.h"
#include "platform/archivos.h"

namespace rq {
class BucleEventos;
}

namespace rq::llamada {

// The longest token passed on; a longer one, or one with a byte outside printable ASCII, is sent
// and taken as empty (a token is an opaque printable string, in practice well under this).
inline constexpr std::size_t largoMaximoToken = 256;

// Whether `ruta` fits in a Unix-domain socket's address.
bool cabe(const archivos::Ruta& ruta);
// Where the socket goes: beside the instance lock `candado` (its name with the extension
// ".llamada") when that fits in a socket's address, else under the same name in `propia` (the
// program's own folder); nothing when neither fits.
std::optional<archivos::Ruta> lugar(const archivos::Ruta& candado, const std::optional<archivos::Ruta>& propia);
// Whether `ruta` is a socket of this user's: nothing else is ever connected to.
bool socketPropio(const archivos::Ruta& ruta);
// Whether the peer at the other end of the connected socket `fd` runs as this user.
bool parPropio(int fd);

// Calls the instance listening at `ruta` with `token` and waits up to `limite` for its word.
// Nothing when nobody listens (no listener, a stale file, no folder), when it closed without a
// word, or when the time ran out. Only a socket of this user's is connected to, and a connection
// whose listener turns out to run as another user is dropped at once, before the token goes.
std::optional<Presencia> llamar(const archivos::Ruta& ruta, std::string_view token,
                                std::chrono::milliseconds limite = std::chrono::seconds(1));

// The running instance's side: listens for later starts until destroyed. Each call from this same
// user runs `alLlamar` on the loop `bucle` (bucle.h) with the caller's token (empty when the caller
// sent no line within a second) and a `responder` that sends the word; `alLlamar` must return
// quickly (post the work). `responder` may be kept and called later from any thread, once (later
// calls do nothing); when its last copy goes unanswered the caller gets no word. After the
// destructor returns `alLlamar` runs no more and a later start finds nobody listening.
//
// One implementation per mechanism: on Linux and macOS a Unix-domain socket at `ruta` (replacing a
// file left there by an instance that is gone: the caller holds the instance lock), accepted on
// the loop; a path too long for a socket, or no folder, leaves it silent. Another system gives its
// own (a named pipe, a message window) behind the same interface.
class Receptor {
 public:
  using Responder = std::function<void(Presencia)>;
  using AlLlamar = std::function<void(std::string token, Responder responder)>;

  static std::unique_ptr<Receptor> crear(BucleEventos& bucle, archivos::Ruta ruta, AlLlamar alLlamar);
  virtual ~Receptor() = default;
  // Whether it got its socket (or whatever the system's mechanism is) and listens.
  virtual bool escuchando() const = 0;
};

}  // namespace rq::llamada
