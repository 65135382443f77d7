#include "platform/reloj.h"

#include <algorithm>
#include <cmath>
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

constexpr auto pasoDeSondeo = std::chrono::milliseconds(1);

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

// ---- RelojVirtual ----------------------------------------------------------------------------

RelojVirtual::RelojVirtual(Instante inicio) : inicio_(inicio) {}

RelojVirtual::~RelojVirtual() = default;

Instante RelojVirtual::instanteInicial() {
  return Instante(duration_cast<microseconds>(sys_days(year(2026) / March / 2).time_since_epoch() + hours(12)));
}

Instante RelojVirtual::ahora() {
  std::lock_guard lock(mutex_);
  return inicio_ + duration_cast<microseconds>(duration<double>(ahora_));
}

Monotono RelojVirtual::monotono() {
  std::lock_guard lock(mutex_);
  // An arbitrary but fixed origin: virtual steady time never relates to real steady time.
  return Monotono(hours(1)) + duration_cast<steady_clock::duration>(duration<double>(ahora_));
}

double RelojVirtual::transcurrido() {
  std::lock_guard lock(mutex_);
  return ahora_;
}

std::size_t RelojVirtual::pendientes() {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void RelojVirtual::programar(double segundos, std::function<void()> tarea) {
  {
    std::lock_guard lock(mutex_);
    const double retraso = segundos > 0.0 ? segundos : 0.0;
    timers_.emplace(ahora_ + retraso, std::move(tarea));
  }
  cambio_.notify_all();
}

void RelojVirtual::autoAvance(bool activo) {
  {
    std::lock_guard lock(mutex_);
    autoAvance_ = activo;
  }
  cambio_.notify_all();
}

void RelojVirtual::avanzar(double segundos) {
  std::unique_lock lock(mutex_);
  avanzarHasta(ahora_ + (segundos > 0.0 ? segundos : 0.0), lock);
}

// Fires every timer due up to `objetivo` in time order (each one at its own instant), then sets
// the time to `objetivo`. Timers run without the lock held, so they may program further timers.
void RelojVirtual::avanzarHasta(double objetivo, std::unique_lock<std::mutex>& lock) {
  while (!timers_.empty() && timers_.begin()->first <= objetivo) {
    auto nodo = timers_.extract(timers_.begin());
    ahora_ = std::max(ahora_, nodo.key());
    lock.unlock();
    cambio_.notify_all();
    nodo.mapped()();
    nodo.mapped() = nullptr;
    lock.lock();
  }
  ahora_ = std::max(ahora_, objetivo);
  lock.unlock();
  cambio_.notify_all();
  lock.lock();
}

bool RelojVirtual::esperar(Senal& senal, double segundos) {
  double limite;
  {
    std::lock_guard lock(mutex_);
    limite = ahora_ + (segundos > 0.0 ? segundos : 0.0);
  }
  for (;;) {
    if (senal.levantada()) return true;
    std::unique_lock lock(mutex_);
    if (ahora_ >= limite) return false;
    if (autoAvance_ && ocupados_ == 0) {
      const double proximo = timers_.empty() ? limite : std::min(limite, timers_.begin()->first);
      avanzarHasta(proximo, lock);
      continue;
    }
    lock.unlock();
    // Someone else moves time (or work marked busy finishes): look again shortly. Raising the
    // signal wakes this wait at once.
    senal.esperarPor(pasoDeSondeo);
  }
}

void RelojVirtual::dormir(double segundos) {
  std::unique_lock lock(mutex_);
  const double limite = ahora_ + (segundos > 0.0 ? segundos : 0.0);
  while (ahora_ < limite) {
    if (autoAvance_ && ocupados_ == 0) {
      const double proximo = timers_.empty() ? limite : std::min(limite, timers_.begin()->first);
      avanzarHasta(proximo, lock);
      continue;
    }
    cambio_.wait_for(lock, pasoDeSondeo);
  }
}

RelojVirtual::Ocupado::Ocupado(RelojVirtual& reloj) : reloj_(reloj) {
  std::lock_guard lock(reloj_.mutex_);
  ++reloj_.ocupados_;
}

RelojVirtual::Ocupado::~Ocupado() {
  {
    std::lock_guard lock(reloj_.mutex_);
    --reloj_.ocupados_;
  }
  reloj_.cambio_.notify_all();
}

}  // namespace rq
