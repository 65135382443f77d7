// Our small socket layer over standalone Asio: one event thread (the serial queue "servidor"),
// a TCP listener on the loopback address, and accepted connections that offer receive, send one
// final message, and cancel. The layer is three files, one thing each: red_contexto.cpp (the
// event thread and the registry of what is open), red_conexion.cpp (a connection), and
// red_escucha.cpp (the listener); the calls that differ between systems are in
// platform/sockets.h.
//
// Threading contract:
// - Every callback of the layer (accepting, admitting, receiving, a send's completion) runs on
//   the Contexto's one thread, one at a time.
// - Conexion::recibir is called on that thread. Conexion::enviar and Conexion::cancelar may be
//   called from any thread: called elsewhere, they are handed to that thread, which does every
//   write and every close. Conexion::sigueAbierta may be called from any thread.
// - A receive callback that arms the next receive is never called again from inside itself: the
//   next receive runs once the callback has returned, so the stack keeps the same depth however
//   many receives a peer's bytes take.
// - After cancelar() has run on the Contexto's thread, or once the Contexto has been shut down,
//   a connection calls no callback of its receive any more; a send's completion still runs
//   exactly once (with an error when the send could not finish), so whoever waits for it can
//   let go.
// - Writing to a peer that has gone never raises SIGPIPE (platform/sockets.h).
// - Locks: the registry has none (only the Contexto's thread touches it); a connection's one
//   lock is held only while its descriptor is closed or asked about, and the Contexto's only
//   while a task is posted. No lock of the layer is ever taken while another is held, and no
//   callback runs under one, so a callback may call back into the layer freely.
//
// Ownership: the Contexto's registry owns every listener and connection from the moment it is
// open until it is closed (Conexion::cancelar, Escucha::cerrar, or Contexto::apagar, which closes
// all). The handles given out keep the object, not the socket, alive: dropping every handle of
// an open connection does not close it.
//
// Failure policy: an exception that escapes a callback (accepting, receiving, a
// send's completion) or a task given to Contexto::async is caught where the layer called it,
// written to the log given to Contexto::crear with the thread's name, and the thread goes on with
// the next event. A connection whose accept, admission or receive callback threw is closed
// without an answer (its request can no longer be served); every other connection is untouched.
// Nothing that escapes ends the agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/cola.h"
#include "platform/dueno_socket.h"

namespace rq::red {

// One accepted connection (or a stand-in fed by a test).
class Conexion {
 public:
  // One receive's outcome: the bytes (possibly none; valid until the callback returns or arms
  // another receive), whether the peer has finished sending, and the receive's error (none when
  // the peer simply finished).
  using AlRecibir = std::function<void(std::string_view datos, bool completo, std::error_code error)>;
  using AlEnviar = std::function<void(std::error_code error)>;

  virtual ~Conexion() = default;
  // Arms one receive of 1 to `maximo` bytes. At most one receive is armed at a time. The
  // callback may run before recibir() returns, when bytes are already waiting; when recibir()
  // is called from inside a receive callback of this connection, the new receive runs after
  // that callback has returned.
  virtual void recibir(std::size_t maximo, AlRecibir alRecibir) = 0;
  // Sends `mensaje` whole as the last thing on this connection; `alEnviar` runs once, on the
  // Contexto's thread, when all of it has been handed to the system (no error) or the send
  // failed or the connection was closed first (the error). The bytes are shared, not copied, so
  // one answer can go to many connections. The connection stays open until cancelar().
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

// A TCP listener on 127.0.0.1 with local address reuse.
class Escucha {
 public:
  using AlAceptar = std::function<void(std::shared_ptr<Conexion>)>;
  // Asked on the Contexto's thread for every accepted connection before anything is read from
  // it, with the peer's end and the listener's own: false closes the connection at once,
  // without an answer, and `alAceptar` never sees it.
  using Admitir = std::function<bool(const dueno::Extremo& par, const dueno::Extremo& local)>;

  // Binds 127.0.0.1:`puerto` (0 picks a free port) and listens. Throws rq::Error with domain
  // "red" when the address cannot be bound.
  static std::shared_ptr<Escucha> crear(std::shared_ptr<Contexto> contexto, std::uint16_t puerto);
  virtual ~Escucha() = default;
  // Starts accepting; `alAceptar` runs on the Contexto's thread for every accepted connection
  // that `admitir` (when given) lets through. When the process runs out of file descriptors,
  // accepting pauses briefly and resumes.
  virtual void iniciar(AlAceptar alAceptar, Admitir admitir = {}) = 0;
  virtual std::uint16_t puerto() const = 0;
  // Stops accepting (from any thread).
  virtual void cerrar() = 0;
};

}  // namespace rq::red
