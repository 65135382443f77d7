#include "platform/reloj.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <utility>

#include "platform/bucle.h"
#include "platform/exclusion.h"
#include "platform/senal.h"

namespace rq {
namespace {

using namespace std::chrono;

// One timer of the real clock: an Asio timer on the loop of the small watchers (bucle.h). The
// timer object is only touched on the loop; the task is taken out under a lock by whichever comes
// first, the timer's expiry or a cancellation.
class Espera final : public Diferida::Dueno, public std::enable_shared_from_this<Espera> {
 public:
  Espera(asio::io_context& contexto, std::function<void()> tarea) : timer_(contexto), tarea_(std::move(tarea)) {}

  // On the loop.
  void armar(Monotono cuando) {
    timer_.expires_at(cuando);
    timer_.async_wait([yo = shared_from_this()](const asio::error_code&) {
      std::function<void()> tarea = yo->tomar();
      // Whatever escapes reaches the loop's catch: the failure policy is written there.
      if (tarea) tarea();
    });
  }

  void cancelar(std::uint64_t) override {
    std::function<void()> tarea = tomar();
    if (!tarea) return;  // already run, under way, or cancelled before
    // The timer itself is the loop's to stop, so that nothing waits for its time in vain.
    asio::post(timer_.get_executor(), [yo = shared_from_this()] { yo->timer_.cancel(); });
    // `tarea` dies here, outside the lock: its captures may take locks of their own.
  }

 private:
  std::function<void()> tomar() {
    Cerrojo cerrojo(mutex_);
    return std::exchange(tarea_, nullptr);
  }

  asio::steady_timer timer_;
  Exclusion mutex_;  // leaf lock
  std::function<void()> tarea_ RQ_GUARDADO_POR(mutex_);
};

// The real clock: system time, steady time, boot time, and timers on the loop of the small
// watchers, which the program runs (and which starts a thread of its own for whoever never chose).
class RelojReal final : public Reloj {
 public:
  Instante ahora() override { return time_point_cast<microseconds>(system_clock::now()); }
  Monotono monotono() override { return steady_clock::now(); }
  Arranque arranque() override { return RelojDeArranque::now(); }

  Diferida programar(double segundos, std::function<void()> tarea) override {
    const Monotono cuando = steady_clock::now() + duracionDe(segundos);
    BucleEventos& bucle = bucleComun();
    auto espera = std::make_shared<Espera>(bucle.contexto(), std::move(tarea));
    bucle.asegurarQueCorra();
    asio::post(bucle.contexto(), [espera, cuando] { espera->armar(cuando); });
    return Diferida(espera, 0);
  }

  bool esperar(Senal& senal, double segundos) override {
    return senal.esperarHasta(steady_clock::now() + duracionDe(segundos));
  }

  void dormir(double segundos) override { std::this_thread::sleep_for(duracionDe(segundos)); }
};

}  // namespace

RelojDeArranque::time_point RelojDeArranque::now() noexcept {
  timespec t{};
#if defined(__linux__)
  ::clock_gettime(CLOCK_BOOTTIME, &t);
#elif defined(__APPLE__)
  // macOS: its monotonic clock keeps counting while the computer sleeps.
  ::clock_gettime(CLOCK_MONOTONIC, &t);
#elif defined(_WIN32)
  // MinGW's winpthreads reads the performance counter, which counts through sleep and hibernation.
  ::clock_gettime(CLOCK_MONOTONIC, &t);
#else
#error "a clock that counts sleep: none known for this system"
#endif
  return time_point(seconds(t.tv_sec) + nanoseconds(t.tv_nsec));
}

nanoseconds duracionDe(double segundos) {
  if (!(segundos > 0.0)) return nanoseconds::zero();
  constexpr double maximo = 100.0 * 365 * 24 * 3600;
  return duration_cast<nanoseconds>(duration<double>(std::min(segundos, maximo)));
}

Instante pasadoLejano() {
  // 0001-01-01T00:00:00Z: 719162 days before the Unix epoch.
  return Instante(duration_cast<microseconds>(days(-719162)));
}

double segundosEntre(Instante a, Instante b) { return duration<double>(b - a).count(); }
double segundosEntre(Monotono a, Monotono b) { return duration<double>(b - a).count(); }
double segundosEntre(Arranque a, Arranque b) { return duration<double>(b - a).count(); }

Reloj& relojReal() {
  // Never destroyed: a timer may still be due when the process exits.
  static RelojReal* reloj = new RelojReal();
  return *reloj;
}

}  // namespace rq
