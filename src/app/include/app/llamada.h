// How a second start of the agent reaches the one that runs: the running instance listens on a
// Unix-domain socket next to its instance lock (in $XDG_RUNTIME_DIR, the user's own folder), and
// a later start, once the lock has told it another instance runs, connects to it. A connection is
// the whole message: "the program was opened again".
//
// A socket and not a signal: nothing happens when nobody listens (a signal with no handler yet in
// place would end the running agent), it needs no process id, and the kernel tells the listener
// who connects, so only our own user is heard.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "platform/archivos.h"

namespace rq::llamada {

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

// Connects to the socket at `ruta` and goes; fails quietly (no listener, a stale file, no folder).
// Only a socket of this user's is connected to, and a connection whose listener turns out to
// run as another user is dropped at once.
void llamar(const archivos::Ruta& ruta);

// Listens at `ruta` (replacing a file left there by an instance that is gone: the caller holds the
// instance lock) until destroyed. Each connection from this same user runs `alLlamar` on the
// listener's own thread "llamadas". Without a socket (a path too long, no folder) it stays silent.
class Escucha {
 public:
  Escucha(archivos::Ruta ruta, std::function<void()> alLlamar);
  ~Escucha();
  Escucha(const Escucha&) = delete;
  Escucha& operator=(const Escucha&) = delete;

  friend struct PruebaEscucha;  // tests ask whether the socket is open

 private:
  void atender();

  archivos::Ruta ruta_;
  std::function<void()> alLlamar_;
  int fd_ = -1;
  std::thread hilo_;
};

}  // namespace rq::llamada
