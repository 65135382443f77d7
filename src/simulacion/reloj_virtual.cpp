#include "simulacion/reloj_virtual.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/cola.h"
#include "platform/senal.h"

namespace rq {
namespace {

using namespace std::chrono;

// How often a waiting thread looks again while someone else moves time.
constexpr auto pasoDeSondeo = milliseconds(1);

// An arbitrary but fixed origin: virtual time never relates to the real clocks.
constexpr auto origen = hours(1);

}  // namespace

// Reaches the clock for the handles of its timers. The clock waits, when it goes, until no
// cancellation is still running through it.
class RelojVirtual::Cancelador final : public Diferida::Dueno {
 public:
  explicit Cancelador(RelojVirtual& reloj) : reloj_(reloj) {}
  void cancelar(std::uint64_t clave) override { reloj_.cancelar(clave); }

 private:
  RelojVirtual& reloj_;
};

RelojVirtual::RelojVirtual(Instante inicio) : inicio_(inicio), cancelador_(std::make_shared<Cancelador>(*this)) {}

RelojVirtual::~RelojVirtual() {
  std::weak_ptr<Cancelador> debil = cancelador_;
  cancelador_.reset();
  while (!debil.expired()) std::this_thread::yield();
}

Instante RelojVirtual::instanteInicial() {
  return Instante(duration_cast<microseconds>(sys_days(year(2026) / March / 2).time_since_epoch() + hours(12)));
}

Instante RelojVirtual::ahora() {
  Cerrojo cerrojo(mutex_);
  // Wall steps may go back past the start: the sum is signed.
  const double segundos = ahora_ + pared_ + dormido_;
  const auto paso = duration_cast<microseconds>(duracionDe(std::abs(segundos)));
  return segundos < 0 ? inicio_ - paso : inicio_ + paso;
}

Monotono RelojVirtual::monotono() {
  Cerrojo cerrojo(mutex_);
  return Monotono(origen) + duracionDe(ahora_);
}

Arranque RelojVirtual::arranque() {
  Cerrojo cerrojo(mutex_);
  return Arranque(origen) + duracionDe(ahora_ + dormido_);
}

double RelojVirtual::transcurrido() {
  Cerrojo cerrojo(mutex_);
  return ahora_;
}

std::size_t RelojVirtual::pendientes() {
  Cerrojo cerrojo(mutex_);
  return timers_.size();
}

Diferida RelojVirtual::programar(double segundos, std::function<void()> tarea) {
  std::uint64_t clave;
  {
    Cerrojo cerrojo(mutex_);
    const double retraso = segundos > 0.0 ? segundos : 0.0;
    clave = timers_.poner(ahora_ + retraso, std::move(tarea));
  }
  cambio_.notify_all();
  return Diferida(cancelador_, clave);
}

void RelojVirtual::cancelar(std::uint64_t clave) {
  std::function<void()> tarea;
  {
    Cerrojo cerrojo(mutex_);
    tarea = timers_.quitar(clave);
  }
  cambio_.notify_all();
  // What the timer captured goes here, without the lock.
}

void RelojVirtual::autoAvance(bool activo) {
  {
    Cerrojo cerrojo(mutex_);
    autoAvance_ = activo;
  }
  cambio_.notify_all();
}

void RelojVirtual::avanzar(double segundos) {
  Cerrojo cerrojo(mutex_);
  avanzarHasta(ahora_ + (segundos > 0.0 ? segundos : 0.0));
}

void RelojVirtual::ajustarPared(double segundos) {
  {
    Cerrojo cerrojo(mutex_);
    pared_ += segundos;
  }
  cambio_.notify_all();
}

void RelojVirtual::suspender(double segundos) {
  {
    Cerrojo cerrojo(mutex_);
    dormido_ += segundos > 0.0 ? segundos : 0.0;
  }
  cambio_.notify_all();
}

// Fires every timer due up to `objetivo` in time order (each one at its own instant), then sets
// the time to `objetivo`. Timers run without the lock held, so they may program further timers;
// the caller's scoped lock is released and taken again underneath it.
void RelojVirtual::avanzarHasta(double objetivo) {
  while (!timers_.vacia() && timers_.proxima() <= objetivo) {
    ahora_ = std::max(ahora_, timers_.proxima());
    std::function<void()> tarea = timers_.sacarPrimera();
    mutex_.unlock();
    cambio_.notify_all();
    ejecutarTarea(tarea, "reloj-virtual");  // under the same failure policy as the real timer
    mutex_.lock();
  }
  ahora_ = std::max(ahora_, objetivo);
  mutex_.unlock();
  cambio_.notify_all();
  mutex_.lock();
}

// Where a thread that moves time itself goes next: its own deadline or the next timer.
double RelojVirtual::proximoPaso(double limite) {
  return timers_.vacia() ? limite : std::min(limite, timers_.proxima());
}

bool RelojVirtual::esperar(Senal& senal, double segundos) {
  double limite;
  {
    Cerrojo cerrojo(mutex_);
    limite = ahora_ + (segundos > 0.0 ? segundos : 0.0);
  }
  for (;;) {
    if (senal.levantada()) return true;
    {
      Cerrojo cerrojo(mutex_);
      if (ahora_ >= limite) return false;
      if (autoAvance_ && ocupados_ == 0) {
        avanzarHasta(proximoPaso(limite));
        continue;
      }
    }
    // Someone else moves time (or work marked busy finishes): look again shortly. Raising the
    // signal wakes this wait at once.
    senal.esperarPor(pasoDeSondeo);
  }
}

void RelojVirtual::dormir(double segundos) {
  Cerrojo cerrojo(mutex_);
  const double limite = ahora_ + (segundos > 0.0 ? segundos : 0.0);
  while (ahora_ < limite) {
    if (autoAvance_ && ocupados_ == 0) {
      avanzarHasta(proximoPaso(limite));
      continue;
    }
    cerrojo.esperarHasta(cambio_, steady_clock::now() + pasoDeSondeo);
  }
}

RelojVirtual::Ocupado::Ocupado(RelojVirtual& reloj) : reloj_(reloj) {
  Cerrojo cerrojo(reloj_.mutex_);
  ++reloj_.ocupados_;
}

RelojVirtual::Ocupado::~Ocupado() {
  {
    Cerrojo cerrojo(reloj_.mutex_);
    --reloj_.ocupados_;
  }
  reloj_.cambio_.notify_all();
}

}  // namespace rq
