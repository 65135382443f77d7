#include "platform/reloj.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/cola.h"
#include "platform/senal.h"

namespace rq {
namespace {

using namespace std::chrono;

// Seconds as a duration the steady clock can add, saturating instead of overflowing for huge
// or infinite values and treating negative or NaN values as zero.
steady_clock::duration duracion(double segundos) {
  if (!(segundos > 0.0)) return steady_clock::duration::zero();
  const double maximo = duration<double>(hours(24 * 365 * 100)).count();
  return duration_cast<steady_clock::duration>(duration<double>(std::min(segundos, maximo)));
}

// The real clock: system time, steady time, and one timer thread for programar().
class RelojReal final : public Reloj {
 public:
  Instante ahora() override { return time_point_cast<microseconds>(system_clock::now()); }
  Monotono monotono() override { return steady_clock::now(); }

  void programar(double segundos, std::function<void()> tarea) override {
    const Monotono cuando = steady_clock::now() + duracion(segundos);
    {
      std::lock_guard lock(mutex_);
      if (!hilo_.joinable()) hilo_ = hiloNombrado("temporizador", [this] { correr(); });
      timers_.push(Timer{cuando, secuencia_++, std::move(tarea)});
    }
    cambio_.notify_one();
  }

  bool esperar(Senal& senal, double segundos) override {
    return senal.esperarHasta(steady_clock::now() + duracion(segundos));
  }

  void dormir(double segundos) override { std::this_thread::sleep_for(duracion(segundos)); }

 private:
  struct Timer {
    Monotono cuando;
    std::uint64_t secuencia;  // keeps timers of the same instant in submission order
    std::function<void()> tarea;
    bool operator>(const Timer& otro) const {
      return cuando != otro.cuando ? cuando > otro.cuando : secuencia > otro.secuencia;
    }
  };

  [[noreturn]] void correr() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (timers_.empty()) {
        cambio_.wait(lock);
        continue;
      }
      const Monotono cuando = timers_.top().cuando;
      if (steady_clock::now() < cuando) {
        cambio_.wait_until(lock, cuando);
        continue;
      }
      auto tarea = std::move(const_cast<Timer&>(timers_.top()).tarea);
      timers_.pop();
      lock.unlock();
      tarea();
      tarea = nullptr;  // captured values die here, outside the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cambio_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t secuencia_ = 0;
  std::thread hilo_;
};

}  // namespace

Instante pasadoLejano() {
  // 0001-01-01T00:00:00Z: 719162 days before the Unix epoch.
  return Instante(duration_cast<microseconds>(days(-719162)));
}

double segundosEntre(Instante a, Instante b) { return duration<double>(b - a).count(); }
double segundosEntre(Monotono a, Monotono b) { return duration<double>(b - a).count(); }

Reloj& relojReal() {
  // Never destroyed: its timer thread may still be waiting when the process exits.
  static RelojReal* reloj = new RelojReal();
  return *reloj;
}

}  // namespace rq
