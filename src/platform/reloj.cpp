#include "platform/reloj.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/agenda.h"
#include "platform/cola.h"
#include "platform/exclusion.h"
#include "platform/senal.h"

namespace rq {
namespace {

using namespace std::chrono;

// The real clock: system time, steady time, boot time, and one timer thread for programar().
class RelojReal final : public Reloj, public Diferida::Dueno, public std::enable_shared_from_this<RelojReal> {
 public:
  Instante ahora() override { return time_point_cast<microseconds>(system_clock::now()); }
  Monotono monotono() override { return steady_clock::now(); }
  Arranque arranque() override { return RelojDeArranque::now(); }

  Diferida programar(double segundos, std::function<void()> tarea) override {
    const Monotono cuando = steady_clock::now() + duracionDe(segundos);
    std::uint64_t clave;
    {
      Cerrojo cerrojo(mutex_);
      if (!hilo_.joinable()) hilo_ = hiloNombrado("temporizador", [this] { correr(); });
      clave = timers_.poner(cuando, std::move(tarea));
    }
    cambio_.notify_one();
    return Diferida(weak_from_this(), clave);
  }

  void cancelar(std::uint64_t clave) override {
    std::function<void()> tarea;
    {
      Cerrojo cerrojo(mutex_);
      tarea = timers_.quitar(clave);
    }
    // What it captured goes here, outside the lock. The thread needs no waking: a timer fewer
    // only makes its next wake-up early, and it then looks again.
  }

  bool esperar(Senal& senal, double segundos) override {
    return senal.esperarHasta(steady_clock::now() + duracionDe(segundos));
  }

  void dormir(double segundos) override { std::this_thread::sleep_for(duracionDe(segundos)); }

 private:
  // The timer thread: waits for the earliest timer and runs it outside the lock, under the
  // failure policy (see cola.h).
  [[noreturn]] void correr() {
    Cerrojo cerrojo(mutex_);
    for (;;) {
      if (timers_.vacia()) {
        cerrojo.esperar(cambio_);
        continue;
      }
      const Monotono cuando = timers_.proxima();
      if (steady_clock::now() < cuando) {
        cerrojo.esperarHasta(cambio_, cuando);
        continue;
      }
      std::function<void()> tarea = timers_.sacarPrimera();
      cerrojo.soltar();
      ejecutarTarea(tarea, "temporizador");
      cerrojo.volverATomar();
    }
  }

  // Leaf lock: timer tasks and the captures of cancelled timers run and die without it.
  Exclusion mutex_;
  std::condition_variable cambio_;
  Agenda<Monotono> timers_ RQ_GUARDADO_POR(mutex_);
  std::thread hilo_ RQ_GUARDADO_POR(mutex_);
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
  // Never destroyed: its timer thread may still be waiting when the process exits.
  // Shared, so that the handles of its timers can tell whether it is there.
  static std::shared_ptr<RelojReal>* reloj = new std::shared_ptr<RelojReal>(std::make_shared<RelojReal>());
  return **reloj;
}

}  // namespace rq
