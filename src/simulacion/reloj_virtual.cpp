#include "simulacion/reloj_virtual.h"

#include <algorithm>
#include <chrono>

#include "platform/senal.h"

namespace rq {
namespace {

using namespace std::chrono;

// How often a waiting thread looks again while someone else moves time.
constexpr auto pasoDeSondeo = milliseconds(1);

}  // namespace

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
