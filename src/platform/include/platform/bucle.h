// The event loop of the small watchers: one Asio io_context that carries everything that only
// waits for something to happen and then posts work elsewhere. On it: the delayed tasks of the
// real clock (reloj.h), the signals that end the agent, the later starts' listener, the watch on
// the executable's folder and the upgrade check. The headless agent runs it on its main thread,
// where it is also the main queue; with a desktop it runs on a thread of its own, "vigias", beside
// the desktop's event loop.
//
// Threading contract. async() and terminar() may be called from any thread; correr() and
// correrEnHilo() start the one thread that runs the loop (never two at once). Everything put on
// the loop must be short and never block: a handler that waits holds up every timer of the
// program. Asio objects made on contexto() are touched only from the loop's own thread (post to it
// from elsewhere), and whoever destroys one from another thread first hands its closing to the
// loop.
//
// Failure policy (cola.h): what a task or a handler lets escape is caught where the loop is run,
// reported with the running thread's name, and the loop goes on with the next handler. This is
// the one place where that is written for the loop.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/cola.h"
#include "platform/exclusion.h"

namespace asio {
class io_context;
}

namespace rq {

class BucleEventos final : public Ejecutor {
 public:
  // `nombre` names the loop's own thread (correrEnHilo) and the lines of what escapes there.
  explicit BucleEventos(std::string nombre);
  // Ends the loop's own thread, if it has one, and waits for it; handlers not yet run are dropped.
  ~BucleEventos() override;
  BucleEventos(const BucleEventos&) = delete;
  BucleEventos& operator=(const BucleEventos&) = delete;

  const std::string& nombre() const { return nombre_; }
  // For the watchers that make Asio objects on the loop.
  asio::io_context& contexto();

  // Runs `tarea` on the loop, in submission order with the other tasks. Any thread.
  void async(Tarea tarea) override;
  // Runs the loop on the calling thread until terminar(); returns the code given to it. Tasks
  // and handlers that escape are reported as escaped from `hilo`. When the loop's own thread runs
  // it (asegurarQueCorra() started it), that thread ends first and this one takes the loop over.
  int correr(std::string hilo = "principal");
  // Ends correr() (or the loop's own thread) after the handler under way; what is still queued
  // does not run. Any thread.
  void terminar(int codigo = 0);
  // Runs the loop on a thread of its own, named nombre(), until terminar() or the destructor.
  // Does nothing when that thread was started before.
  void correrEnHilo();
  // Promises that the program will say who runs the loop (correr or correrEnHilo): until it does,
  // handlers wait, and asegurarQueCorra() starts no thread.
  void reservar();
  // Starts the loop's own thread unless someone runs the loop, or was promised to (reservar()).
  // What the real clock calls before it sets a timer, so that a program or a test that never
  // chose still has its timers fire.
  void asegurarQueCorra();
  // True on the thread that is running the loop.
  bool enEsteHilo() const;

  // Runs `f` on the loop and waits for its value (or rethrows its exception). Never from the loop
  // itself (throws std::logic_error), nor once terminar() was called (throws std::runtime_error):
  // a loop that ends leaves what is queued unrun.
  template <class F>
  std::invoke_result_t<F> sync(F&& f) {
    if (enEsteHilo()) throw std::logic_error("sync() on the loop '" + nombre_ + "' from its own thread");
    if (terminado_.load()) throw std::runtime_error("sync() on the loop '" + nombre_ + "', which has ended");
    using R = std::invoke_result_t<F>;
    auto tarea = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> resultado = tarea->get_future();
    async([tarea = std::move(tarea)] { (*tarea)(); });
    return resultado.get();
  }

 private:
  struct Contexto;
  void correrAqui(const std::string& hilo);
  void arrancarHilo() RQ_REQUIERE(mutex_);

  const std::string nombre_;
  std::unique_ptr<Contexto> contexto_;
  std::atomic<bool> terminado_{false};
  std::atomic<bool> soltando_{false};  // the own thread hands the loop over to correr()
  std::atomic<int> codigo_{0};
  Exclusion mutex_;  // leaf lock: who runs the loop
  std::thread hilo_ RQ_GUARDADO_POR(mutex_);
  bool corriendo_ RQ_GUARDADO_POR(mutex_) = false;
  bool reservado_ RQ_GUARDADO_POR(mutex_) = false;
};

// The process's one loop of the small watchers, "vigias". Never destroyed: handlers may be due
// while the process ends.
BucleEventos& bucleComun();

}  // namespace rq
