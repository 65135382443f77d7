// The reader service: knows whether the meter is attached, downloads each new attachment once,
// keeps the reading for the page and answers the page's read requests.
//
// Threading contract:
// - All state lives on the serial queue "rivivu.estado" (`cola`). The watch thread
//   "vigia-medidor" enters it synchronously for three short steps only; the download itself runs
//   on the watch thread, outside the queue, so resumen() and pedir() answer during a download.
// - resumen() never waits for the queue: work on the queue publishes a copy of the snapshot
//   under a lock of its own whenever one of its parts changes (every change of state, every
//   change of `conectado`, a reading stored, handed out or expired), and resumen() copies it.
//   Its parts always come from one moment. Any thread may call it, work running on the
//   queue (a request's completion) included.
// - pedir(), retirar() and devolver() never block and may be called from any thread. A request's
//   completion (or offer) runs at most once, on the queue: it must return quickly and must not
//   wait for the queue. A completion runs exactly once; an offer
//   runs once unless the request was withdrawn first. Requests still waiting when the reader
//   goes are answered with the time-out error then. An offer (or completion) that throws counts
//   as a refusal: the reader logs it and goes on as if that request's page had gone.
// - A request's time-out is cancelled as soon as the request is answered or withdrawn: nothing
//   of it (nor the reader) is held until its time.
// - The state is the queue's as a capability (HiloDeCola, platform/exclusion.h): the clang preset
//   does not compile a touch of it outside a task that asserted it runs there, and debug builds
//   check each such assertion.
// - alCambiar runs on the main queue, once for every change of state (also a repeated one), and
//   once when a stored reading's life ends, or one is put back, in a state other than `listo`
//   (only the snapshot's `disponible` changes then); it learns the new state through resumen(),
//   which by then shows that change or a later one.
// - The reader queue never waits for another queue or thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "meter/lectura.h"
#include "platform/cola.h"
#include "platform/error.h"
#include "platform/reloj.h"
#include "platform/uuid.h"

namespace rq {

namespace usb {
class Servicio;
class Bus;
}  // namespace usb

// The three meter operations the reader relies on, given from outside so tests can drive them.
struct AccesoMedidor {
  std::function<std::unique_ptr<usb::Servicio>()> buscar;  // empty when no meter is attached
  std::function<std::uint64_t(usb::Servicio&)> idConexion;
  std::function<Lectura(usb::Servicio&)> leer;  // throws ErrorMedidor or the transport's error

  // The real operations (Medidor::buscar, idConexion, leer) over `bus`, timed by `reloj`.
  static AccesoMedidor sobre(usb::Bus& bus, Reloj& reloj);
};

class Rivivu : public std::enable_shared_from_this<Rivivu> {
 public:
  enum class Estado { esperando, leyendo, listo, error };
  // The state's text, also its name on the wire: "esperando", "leyendo", "listo", "error".
  static std::string_view texto(Estado estado);

  // Why the reader is where it is, as one word the page can act on (GET /estado's `causa`);
  // derived from the state, the meter's presence and the last failure (reader/fallos.h).
  enum class Causa {
    desenchufado,  // no meter attached, no reading stored
    leyendo,       // the attached meter is about to be read, or is being read
    lista,         // a reading is stored for the page
    yaLeido,       // this attachment was read already (handed out or expired): plug it in again
    esperandoLnk,  // the last download failed: the meter is not in link mode
    sinPermiso,    // the interface would not open for lack of permission, reason not known
    sinRegla,      // no permission: the package's udev rule is not installed
    reenchufar,    // no permission although the rule is there: the meter was plugged in before it
    otraSesion,    // no permission: this session is not the one at the computer
    ocupado,       // another program holds the meter
    enOtraSesion,  // the agent of another session at this computer is using the meter
  };

  struct Resumen {
    Estado estado;
    std::string mensaje;
    bool conectado;
    bool disponible;  // a stored reading younger than `vigencia` exists
    Causa causa = Causa::desenchufado;
  };

  // A request's outcome: the reading, or the time-out error (domain "rivivu", code 1, "sin_medidor").
  using Resultado = std::variant<Lectura, Error>;
  using Completion = std::function<void(Resultado)>;
  // The same outcome as a request that may refuse it sees it: a reading handed to several
  // requests at once is one shared object, never copied for each of them.
  using Ofrecido = std::variant<std::shared_ptr<const Lectura>, Error>;
  // Offered the outcome; returns whether it took it. One that takes a reading must answer with
  // it; one that refuses it (its page is known to have gone) consumes nothing: a reading no
  // request took stays stored as if nobody had been waiting. One that throws has refused.
  // One that took a reading and then learns that its page never got it (the send failed) hands
  // it back with devolver().
  using Oferta = std::function<bool(const Ofrecido&)>;

  // What the reader needs from the rest of the program.
  struct Entorno {
    AccesoMedidor medidor;
    Reloj* reloj;                // wall clock for the state, monotonic clock for time-outs and pauses
    Ejecutor* principal;         // the main queue, where alCambiar runs
    std::function<void(const std::string&)> anotar;  // the activity log (Registro::anotar)
  };

  // A stored reading stays valid while less than this many seconds have passed since its fecha
  // on the wall clock, and since it arrived on the boot-time clock: it ends at the first of the
  // two, so neither a wall clock set back nor a computer that slept lengthens its life. At its
  // end the reading is dropped and a `listo` state goes back to `esperando` with
  // "Esperando el medidor" (one alCambiar; `conectado` untouched). A reading handed out before
  // its end takes nothing further with it. The end is found by a timer, at every turn of the
  // watch loop (so within a pause of the computer waking or the wall clock jumping), and
  // whenever the snapshot is read: resumen() never claims a reading that a request would not get.
  static constexpr double vigencia = 600.0;

  // Builds the reader; starts nothing.
  static std::shared_ptr<Rivivu> crear(Entorno entorno);
  ~Rivivu();

  // Set once, before iniciar().
  void setAlCambiar(std::function<void()> alCambiar);
  // Starts the watch thread "vigia-medidor": a check, then 0.25 s of sleep, for as long as the
  // reader exists; the thread holds the reader weakly and ends once it is gone.
  void iniciar();
  // The latest published snapshot, with a stored reading whose life has ended by now shown as
  // gone (its end then follows on the queue); never blocks.
  Resumen resumen();
  // How many read requests wait for a reading now. Waits for the queue (never call it from work
  // on the queue).
  std::size_t pedidosEnEspera();
  // The same without waiting, for a caller that must not block (the loop of the small watchers):
  // `respuesta` gets the count on the reader's queue, so it must only be short (post it on).
  // Any thread.
  void pedidosEnEspera(std::function<void(std::size_t)> respuesta);
  // Asks for a reading, waiting at most `esperar` seconds; `completion` gets it or the time-out
  // error. Returns the request's id.
  Uuid pedir(double esperar, Completion completion);
  // The same, for a request that can be withdrawn and can refuse what it is offered: `oferta`
  // is offered the reading (at once, from store, or when a download brings one) or the time-out
  // error, at most once; its answer says whether the reading was taken.
  Uuid pedirRetirable(double esperar, Oferta oferta);
  // Withdraws the request `id` if it is still waiting: it is no longer a waiter, its offer never
  // runs and is released on the queue. Does nothing for a request already answered or unknown.
  void retirar(const Uuid& id);
  // The page that `lectura` was handed to (by an offer that took it) did not get it: its send
  // failed. When every request of that one hand-out has handed it back, it is put back as if
  // their pages had gone before the offer: offered to the requests waiting by then, or stored
  // (state `listo`, or the download's state while one runs). One that has ended, or that a newer
  // hand-out or stored reading has overtaken, is not put back. Logged either way.
  void devolver(std::shared_ptr<const Lectura> lectura);

  // The error a request that waited too long ends with.
  static Error errorSinMedidor();

 private:
  // Tests and benchmarks drive the checks by hand and wait for the queue
  // (simulacion/rivivu_a_mano.h).
  friend struct RivivuAMano;

  explicit Rivivu(Entorno entorno);
  // One check of the watch loop, on the watch thread (or a test's in its place, never both).
  void revisar();
  // Waits until every task submitted to the queue before this call has run; never from work on
  // the queue.
  void esperarCola();
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rq
