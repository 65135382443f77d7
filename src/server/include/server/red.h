// Our small socket layer over standalone Asio: one event thread (the serial queue "servidor"),
// a TCP listener on the loopback address, and accepted connections that offer receive, send one
// final message, watch for the peer's departure, and cancel. Asio does the waiting on every
// system and every operation that must wait; what can be done at once (accepting, a
// connection's first read and first write, the peek of sigueAbierta) the layer does itself on
// Linux and macOS, so that a request that came with its connection never meets the reactor. The
// layer adds the one thread, the failure policy, the cap on open connections and the close of
// everything at shutdown. Three files, one thing each:
// red_contexto.cpp (the event thread and the registry of what is open), red_conexion.cpp (a
// connection) and red_escucha.cpp (the listener); what Asio leaves to the system (inheritance,
// the listening address's reservation) is in platform/sockets.h.
//
// Threading contract:
// - Every callback of the layer (accepting, admitting, receiving, the peer's departure, a send's
//   completion) runs on the Contexto's one thread, one at a time, and never from inside the call
//   that armed it, but one: a connection's first receive, when its bytes are there already,
//   runs inside recibir(), which spares the usual request a turn through the event loop. A
//   receive callback that arms the next receive returns first, so the stack keeps
//   the same depth however many receives a peer's bytes take.
// - Conexion::recibir and Conexion::alIrse are called on that thread. Conexion::enviar and
//   Conexion::cancelar may be called from any thread: called elsewhere, they are handed to that
//   thread, which does every write and every close. Conexion::sigueAbierta may be called from
//   any thread. Escucha::cerrar and Escucha::soltar may be called from any thread.
// - After cancelar() has run on the Contexto's thread, or once the Contexto has been shut down,
//   a connection calls no receive or departure callback any more; a send's completion still
//   runs exactly once (with an error when the send could not finish), so whoever waits for it
//   can let go.
// - Writing to a peer that has gone never raises SIGPIPE (sends use MSG_NOSIGNAL on Linux; on
//   macOS every accepted socket has SO_NOSIGPIPE, platform/sockets.h).
// - Locks: the registry has none (only the Contexto's thread touches it); a connection's one
//   lock is held only while its socket is closed or asked about, and the Contexto's only while a
//   task is posted. No lock of the layer is ever taken while another is held, and no callback
//   runs under one, so a callback may call back into the layer freely.
//
// Ownership: the Contexto's registry owns every listener and connection from the moment it is
// open until it is closed (Conexion::cancelar, Escucha::cerrar, Escucha::soltar, or
// Contexto::apagar, which closes all). The handles given out keep the object, not the socket,
// alive: dropping every handle of an open connection does not close it.
//
// Failure policy: an exception that escapes a callback (accepting, admitting, the cap,
// receiving, the peer's departure, a send's completion) or a task given to Contexto::async is caught where the
// layer called it, written to the log given to Contexto::crear as "error no atendido en <thread>
// (<what it was doing>): <what escaped>", and the thread goes on with the next event. A
// connection whose accept, admission, receive or departure callback threw is closed without an
// answer (its request can no longer be served); every other connection is untouched. Nothing
// that escapes ends the agent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/cola.h"
#include "platform/dueno_socket.h"
#include "platform/sockets.h"

namespace rq::red {

// One accepted connection.
class Conexion {
 public:
  // One receive's outcome: the bytes (possibly none; valid until the callback returns or arms
  // another receive), whether the peer has finished sending, and the receive's error (none when
  // the peer simply finished).
  using AlRecibir = std::function<void(std::string_view datos, bool completo, std::error_code error)>;
  using AlEnviar = std::function<void(std::error_code error)>;

  virtual ~Conexion() = default;
  // Arms one receive of 1 to `maximo` bytes (at most 16384). At most one receive is armed at a
  // time; its callback runs once the bytes are there, after recibir() has returned (the
  // connection's first receive: inside it, when the bytes are there already).
  virtual void recibir(std::size_t maximo, AlRecibir alRecibir) = 0;
  // From now on watches for the peer's departure instead of receiving: whatever else the peer
  // sends is dropped unread into no buffer of this connection's; when the peer finishes sending
  // or resets, the connection is closed and `alIrse` runs once (when it has finished already,
  // the connection is closed inside this call, and `alIrse` runs after it from the queue). A
  // connection closed here first (answered, say) calls nothing. Not together with recibir().
  virtual void alIrse(std::function<void()> alIrse) = 0;
  // Sends `mensaje` whole as the last thing on this connection and closes it as soon as all of
  // it has been handed to the system; `alEnviar` runs once, on the Contexto's thread, after that
  // (no error), or when the send failed or the connection was closed first (the error). The
  // bytes are shared, not copied, so one answer can go to many connections (a large one from one
  // copy the system keeps, where it keeps one: platform/sockets.h). A large message goes out a
  // bounded piece per turn of the thread, so it never holds up accepting and the other
  // connections. Only the first message is sent.
  virtual void enviar(std::shared_ptr<const std::string> mensaje, AlEnviar alEnviar) = 0;
  // False once this connection is closed, or the peer has finished sending or reset it, as the
  // system knows it at this moment (unread bytes do not count as finished).
  virtual bool sigueAbierta() = 0;
  // Closes the connection; no callback is needed afterwards. Calling it twice is harmless.
  virtual void cancelar() = 0;
};

// The event thread and what lives on it. Shared by the listener and every connection, so the
// event machinery outlives the last socket.
class Contexto : public Ejecutor, public std::enable_shared_from_this<Contexto> {
 public:
  // Where what escaped a callback is written (the activity log); when empty, the process-wide
  // failure hook of platform/cola.h.
  using Anotar = std::function<void(const std::string&)>;

  // Starts the thread, named `nombre`.
  static std::shared_ptr<Contexto> crear(const std::string& nombre, Anotar anotar = {});
  ~Contexto() override;

  // Runs `tarea` on the thread. Dropped once apagar() has run.
  void async(Tarea tarea) override;
  bool enEsteHilo() const;
  // Closes every listener and connection, lets their last callbacks run and ends the thread.
  // Callable from any thread, including the Contexto's own; later calls do nothing.
  void apagar();

  class Impl;
  Impl& impl() { return *impl_; }

 private:
  Contexto(const std::string& nombre, Anotar anotar);
  std::unique_ptr<Impl> impl_;
};

// A TCP listener on 127.0.0.1 with local address reuse, holding at most a given number of
// accepted connections open at once: at the cap it accepts nothing more (new peers wait in the
// system's backlog) until one of its connections closes, so a flood of peers cannot take the
// descriptors the rest of the agent needs (the USB transport, the log, the later start).
class Escucha {
 public:
  using AlAceptar = std::function<void(std::shared_ptr<Conexion>)>;
  // Asked on the Contexto's thread about the connections accepted together (those one turn
  // took from the backlog, often one) before anything is read from them, with each peer's end
  // and the listener's own; the answer holds one verdict per peer, in their order. False (or no
  // verdict) closes that connection at once, without an answer, and `alAceptar` never sees it
  // (nor does it count towards the cap).
  using Admitir = std::function<std::vector<bool>(const std::vector<dueno::Extremo>& pares, const dueno::Extremo& local)>;
  // Asked on the Contexto's thread when the cap is reached and a peer is waiting: it may close
  // one of the open connections to make room (the service closes the one that has been
  // receiving its request the longest), and the waiting peer is then accepted at once. When it
  // closes none, accepting waits for the next close.
  using AlTope = std::function<void()>;

  // The cap on open connections unless another is given. A page holds two or three at once (a
  // preflight, a read that waits, a status poll), a handful with a few tabs; 256 is far above
  // that and above the benchmark's 128 concurrent clients, and it stays a quarter of the usual
  // soft limit of 1024 descriptors, so even where nothing raises that limit about 750 remain
  // for everything else.
  static constexpr std::size_t maxAbiertasPorDefecto = 256;
  // The most the cap grows to where descriptors are plentiful: many pages waiting for one
  // reading (a few hundred) are held open, so a status request is never queued behind them.
  static constexpr std::size_t maxAbiertasMayor = 1024;

  // The cap for a process that may hold `limite` descriptors at once (none: the system sets no
  // such limit, as on Windows): a quarter of them, so three quarters stay for the meter, the
  // log and the rest, between maxAbiertasPorDefecto and maxAbiertasMayor; but never more than
  // half of a limit so low that a quarter is below the floor, or the cap would never be reached
  // before accept runs out of descriptors.
  static constexpr std::size_t maxAbiertasPara(std::optional<std::uint64_t> limite) {
    if (!limite) return maxAbiertasMayor;
    const std::uint64_t cuarto = *limite / 4;
    if (cuarto >= maxAbiertasMayor) return maxAbiertasMayor;
    if (cuarto >= maxAbiertasPorDefecto) return static_cast<std::size_t>(cuarto);
    return static_cast<std::size_t>(std::min<std::uint64_t>(maxAbiertasPorDefecto, *limite / 2));
  }

  // Binds 127.0.0.1:`puerto` (0 picks a free port) and listens. Throws rq::Error with domain
  // "red" when the address cannot be bound.
  static std::shared_ptr<Escucha> crear(std::shared_ptr<Contexto> contexto, std::uint16_t puerto,
                                        std::size_t maxAbiertas = maxAbiertasPorDefecto);
  // Takes over `escucha`, a TCP socket already listening on 127.0.0.1 (handed over by another
  // image of the agent or another process), instead of binding; from now on this listener owns
  // it and makes it close-on-exec. Throws rq::Error with domain "red" (and leaves the handle
  // open, the caller's) when it is not an IPv4 listening socket on 127.0.0.1.
  static std::shared_ptr<Escucha> adoptar(std::shared_ptr<Contexto> contexto, sockets::Nativo escucha,
                                          std::size_t maxAbiertas = maxAbiertasPorDefecto);
  // A socket bound and listening on 127.0.0.1:`puerto` as crear() makes it, for adoptar() to
  // take later: peers that come in between wait in its backlog. None when the port cannot be
  // had now (crear() then says why). Any thread; no Contexto needed.
  static std::optional<sockets::Nativo> reservar(std::uint16_t puerto);
  virtual ~Escucha() = default;
  // Starts accepting; `alAceptar` runs on the Contexto's thread for every accepted connection
  // that `admitir` (when given) lets through; `alTope` (when given) at the cap. When the process
  // runs out of file descriptors, accepting pauses briefly and resumes.
  virtual void iniciar(AlAceptar alAceptar, Admitir admitir = {}, AlTope alTope = {}) = 0;
  virtual std::uint16_t puerto() const = 0;
  // Stops accepting and closes the listening socket (from any thread).
  virtual void cerrar() = 0;
  // Stops accepting and gives up the listening socket without closing it: still listening, the
  // peers that come meanwhile waiting in its backlog for whoever takes it next. The handle is
  // the caller's from now on (still close-on-exec). Waits for the Contexto's thread unless
  // called on it. Nothing when the listener was already closed or given up, or the Contexto
  // has shut down. Connections already accepted are untouched; a peer accepted and set aside
  // at the cap (AlTope), not yet one of them, is closed.
  virtual std::optional<sockets::Nativo> soltar() = 0;
};

}  // namespace rq::red
