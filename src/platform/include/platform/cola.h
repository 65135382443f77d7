// Work queues.
//
// What a ColaSerial guarantees: tasks run one at a time, in the order in which they were
// submitted, on the queue's own thread (named after its label, never the submitter's). A task
// keeps whatever it captured alive until it has run. async() returns at once; sync() blocks the
// caller until its task has run and hands back its value (or rethrows its exception) and must
// never be called from the queue's own thread; despuesDe() runs a task on the queue no earlier
// than the given delay on the clock's monotonic time, and cannot be cancelled.
//
// Destroying a queue lets the tasks already submitted run, then ends its thread. A delayed task
// that falls due after its queue is gone is dropped.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/reloj.h"

namespace rq {

using Tarea = std::function<void()>;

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
  void despuesDe(double segundos, Tarea tarea);
  // True when called from a task of this queue.
  bool enEsteHilo() const;

  template <class F>
  std::invoke_result_t<F> sync(F&& f) {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> tarea(std::forward<F>(f));
    std::future<R> resultado = tarea.get_future();
    ejecutarYEsperar([&tarea] { tarea(); });
    return resultado.get();
  }

 private:
  struct Estado;
  void ejecutarYEsperar(Tarea tarea);

  std::shared_ptr<Estado> estado_;
  Reloj& reloj_;
};

// Starts a thread whose name the OS shows (on Linux /proc/self/task/*/comm, cut to 15 bytes).
std::thread hiloNombrado(std::string nombre, std::function<void()> cuerpo);

// The main thread's loop where there is no GUI event loop: tasks posted from any thread run on
// the thread that calls correr(), in submission order, until terminar().
class BuclePrincipal final : public Ejecutor {
 public:
  BuclePrincipal();
  ~BuclePrincipal() override;
  void async(Tarea tarea) override;
  // Runs tasks on the calling thread until terminar() is called; returns the exit code given.
  int correr();
  void terminar(int codigo = 0);

 private:
  struct Estado;
  std::unique_ptr<Estado> estado_;
};

}  // namespace rq
