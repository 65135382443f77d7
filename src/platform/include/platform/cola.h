// Work queues, and the failure policy of every loop that runs tasks.
//
// What a ColaSerial guarantees: tasks run one at a time, in the order in which they were
// submitted, on the queue's own thread (named after its label, never the submitter's), except a
// sync() task that finds the queue idle: that one runs on the caller's thread while the queue
// holds everything else back, so a short step waits for no thread to wake (enEsteHilo() is true
// inside it, as on the queue's thread). A task keeps whatever it captured alive until it has
// run, and lets it go before the next task starts.
// async() returns at once; sync() blocks the caller until its task has run and hands back its
// value (or rethrows its exception) and must never be called from the queue's own thread;
// despuesDe() runs a task on the queue no earlier than the given delay on the clock's monotonic
// time, and hands back a handle whose cancelar() drops the task (letting the handle go does not).
//
// Destroying a queue lets the tasks already submitted run, then ends its thread. A delayed task
// that falls due after its queue is gone is dropped.
//
// Failure policy. No loop of the program ends because of what a task lets escape: every loop
// that runs tasks (these queues, the loop of the small watchers in bucle.h, which is also the
// headless main loop and carries the real clock's timers, the simulated meter's worker; the
// socket layer's event thread states its own part in red.h)
// catches at its top, reports what escaped with its thread's name through the failure hook, and
// goes on with the next task. The shell installs the hook (the activity log); until it does, and
// when the hook itself fails, the line goes to standard error. A task's own outcome is its own
// business: a sync() task's exception goes back to its caller, and code that must react to a
// failure (the reader to an offer that throws, say) catches it itself, closer to where it is.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/exclusion.h"
#include "platform/reloj.h"

namespace rq {

using Tarea = std::function<void()>;

// ---- the failure policy --------------------------------------------------------------------

// Receives one line naming the thread and what escaped. Must not throw back into the loop (what
// it throws is reported on standard error instead).
using AvisoDeFallo = std::function<void(const std::string& linea)>;
// Installs the process-wide hook (an empty one goes back to standard error). Any thread.
void instalarAvisoDeFallo(AvisoDeFallo aviso);
// Inside a catch block: the text of the exception being handled (its what(), or
// "error desconocido").
std::string textoDelErrorActual();
// Inside a catch block: reports the exception being handled as escaped from a task of `hilo`.
void anotarFalloEscapado(std::string_view hilo) noexcept;
// Hands a ready line about something that escaped to the hook (standard error when none is),
// for a loop that words its own line (the socket layer). Any thread.
void avisarFallo(const std::string& linea) noexcept;
// Runs `tarea`, catching and reporting what escapes it, then releases what it captured (so that
// nothing a task held outlives it into the next one). The body of every task loop.
void ejecutarTarea(Tarea& tarea, std::string_view hilo) noexcept;

// ---- the one first-in, first-out task loop -------------------------------------------------

// Tasks in submission order and the loop that runs them, on whichever thread calls correr():
// the serial queues' threads. poner(), ponerYEsperar() and cerrar() may be called from any thread.
class FilaDeTareas {
 public:
  // Queues `tarea`; false (the task dropped) once the line is closed.
  bool poner(Tarea tarea);
  // Queues `tarea` and waits until it has run, rethrowing what it let escape. Never waits for
  // ever: throws std::runtime_error at once when the line is closed, and as soon as a line closed
  // without draining drops `tarea` unrun. Never from the thread that runs the loop.
  void ponerYEsperar(Tarea tarea);
  // Queues `ultima` as the last task and closes the line in one step: nothing submitted later
  // runs. The loop ends once it has run every task up to `ultima`.
  void cerrarTras(Tarea ultima);
  // Closes the line: with `drenar`, the loop first runs what was queued; without, it ends after
  // the task under way and what was queued is dropped (released here, on the caller's thread).
  // Later calls change nothing but may end a draining loop sooner.
  void cerrar(bool drenar);
  // Runs tasks on the calling thread, each outside the lock, under the failure policy with
  // `hilo` as the thread's name, until the line is closed (and drained, when asked).
  void correr(std::string_view hilo);
  // When the line is open, has nothing queued and runs nothing, holds it for the caller, who
  // then runs one task on its own thread and lets it go with soltar(); the loop runs nothing
  // meanwhile. False otherwise (nothing held).
  bool tomar();
  void soltar();

 private:
  bool terminada() const RQ_REQUIERE(mutex_) { return cerrada_ && (!drenar_ || tareas_.empty()); }

  // Leaf lock: nothing else is taken while it is held (tasks run without it).
  Exclusion mutex_;
  std::condition_variable cambio_;
  std::deque<Tarea> tareas_ RQ_GUARDADO_POR(mutex_);
  bool cerrada_ RQ_GUARDADO_POR(mutex_) = false;
  bool drenar_ RQ_GUARDADO_POR(mutex_) = true;
  bool ocupada_ RQ_GUARDADO_POR(mutex_) = false;  // a task is under way, on the loop or held by tomar()
};

// ---- queues ----------------------------------------------------------------------------------

// Anything tasks can be posted to: a serial queue, or the main thread's event loop.
class Ejecutor {
 public:
  virtual ~Ejecutor() = default;
  virtual void async(Tarea tarea) = 0;
};

class ColaSerial final : public Ejecutor {
 public:
  explicit ColaSerial(std::string etiqueta, Reloj& reloj = relojReal());
  ~ColaSerial() override;
  ColaSerial(const ColaSerial&) = delete;
  ColaSerial& operator=(const ColaSerial&) = delete;

  const std::string& etiqueta() const;
  void async(Tarea tarea) override;
  // Runs `tarea` on this queue no earlier than `segundos` from now (monotonic time). The
  // handle's cancelar() drops it, releasing what it captured at once, if it has not started;
  // called from a task of this queue, that is certain for any task not yet run.
  [[nodiscard]] Diferida despuesDe(double segundos, Tarea tarea);
  // True when called from a task of this queue.
  bool enEsteHilo() const;

  template <class F>
  std::invoke_result_t<F> sync(F&& f) {
    // An idle queue lends its turn: the task runs here and now, with nothing to hand over
    // between threads (no promise, no wake-up), its value or exception straight to the caller.
    if (Turno turno(*this); turno.prestado()) return std::forward<F>(f)();
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> tarea(std::forward<F>(f));
    std::future<R> resultado = tarea.get_future();
    ejecutarYEsperar([&tarea] { tarea(); });
    return resultado.get();
  }

 private:
  struct Estado;
  // The queue's idle turn, held for the caller's thread while it lives (enEsteHilo() is true
  // meanwhile), and given back however the task ends. The state is held too: the task may drop
  // the last reference to this queue.
  class Turno {
   public:
    explicit Turno(ColaSerial& cola);
    ~Turno();
    Turno(const Turno&) = delete;
    Turno& operator=(const Turno&) = delete;
    bool prestado() const { return estado_ != nullptr; }

   private:
    std::shared_ptr<Estado> estado_;  // null when the queue was not idle
    const void* antes_ = nullptr;
  };
  void ejecutarYEsperar(Tarea tarea);

  std::shared_ptr<Estado> estado_;
  Reloj& reloj_;
};

// Starts a thread whose name the OS shows (on Linux /proc/self/task/*/comm, cut to 15 bytes).
std::thread hiloNombrado(std::string nombre, std::function<void()> cuerpo);

}  // namespace rq
