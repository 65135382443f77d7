#include "platform/cola.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "platform/proceso.h"

namespace rq {

// What the queue's thread and its delayed tasks share; it outlives the ColaSerial object while
// the thread drains the tasks already submitted.
struct ColaSerial::Estado {
  std::string etiqueta;
  std::mutex mutex;
  std::condition_variable cambio;
  std::deque<Tarea> tareas;
  bool cerrada = false;
  std::thread::id hiloId;

  void poner(Tarea tarea) {
    {
      std::lock_guard lock(mutex);
      if (cerrada) return;  // only delayed tasks can arrive this late; they are dropped
      tareas.push_back(std::move(tarea));
    }
    cambio.notify_one();
  }

  void correr() {
    std::unique_lock lock(mutex);
    for (;;) {
      cambio.wait(lock, [this] { return cerrada || !tareas.empty(); });
      if (tareas.empty()) return;  // closed and drained
      Tarea tarea = std::move(tareas.front());
      tareas.pop_front();
      lock.unlock();
      tarea();
      tarea = nullptr;  // what the task captured is released before the next one runs
      lock.lock();
    }
  }
};

ColaSerial::ColaSerial(std::string etiqueta, Reloj& reloj) : estado_(std::make_shared<Estado>()), reloj_(reloj) {
  estado_->etiqueta = std::move(etiqueta);
  std::thread hilo = hiloNombrado(estado_->etiqueta, [estado = estado_] { estado->correr(); });
  estado_->hiloId = hilo.get_id();
  // The thread keeps the shared state alive itself, so it may finish after this object is gone
  // (when the last reference to the queue's owner drops inside one of its own tasks).
  hilo.detach();
}

ColaSerial::~ColaSerial() {
  auto terminado = std::make_shared<std::promise<void>>();
  std::future<void> fin = terminado->get_future();
  const bool propio = enEsteHilo();
  {
    std::lock_guard lock(estado_->mutex);
    if (!propio) estado_->tareas.push_back([terminado] { terminado->set_value(); });
    estado_->cerrada = true;
  }
  estado_->cambio.notify_one();
  // Wait for what was submitted before, unless this runs inside one of the queue's own tasks:
  // then the remaining tasks run after it returns.
  if (!propio) fin.wait();
}

const std::string& ColaSerial::etiqueta() const { return estado_->etiqueta; }

void ColaSerial::async(Tarea tarea) { estado_->poner(std::move(tarea)); }

void ColaSerial::despuesDe(double segundos, Tarea tarea) {
  std::weak_ptr<Estado> estado = estado_;
  reloj_.programar(segundos, [estado, tarea = std::move(tarea)]() mutable {
    if (auto vivo = estado.lock()) vivo->poner(std::move(tarea));
  });
}

bool ColaSerial::enEsteHilo() const { return std::this_thread::get_id() == estado_->hiloId; }

void ColaSerial::ejecutarYEsperar(Tarea tarea) {
  if (enEsteHilo()) throw std::logic_error("sync() on the queue '" + estado_->etiqueta + "' from its own thread");
  std::promise<void> hecho;
  std::future<void> fin = hecho.get_future();
  estado_->poner([&] {
    tarea();
    hecho.set_value();
  });
  fin.wait();
}

std::thread hiloNombrado(std::string nombre, std::function<void()> cuerpo) {
  return std::thread([nombre = std::move(nombre), cuerpo = std::move(cuerpo)] {
    proceso::nombrarEsteHilo(nombre);
    cuerpo();
  });
}

// ---- BuclePrincipal ------------------------------------------------------------------------

struct BuclePrincipal::Estado {
  std::mutex mutex;
  std::condition_variable cambio;
  std::deque<Tarea> tareas;
  bool terminar = false;
  int codigo = 0;
};

BuclePrincipal::BuclePrincipal() : estado_(std::make_unique<Estado>()) {}
BuclePrincipal::~BuclePrincipal() = default;

void BuclePrincipal::async(Tarea tarea) {
  {
    std::lock_guard lock(estado_->mutex);
    estado_->tareas.push_back(std::move(tarea));
  }
  estado_->cambio.notify_one();
}

int BuclePrincipal::correr() {
  std::unique_lock lock(estado_->mutex);
  for (;;) {
    estado_->cambio.wait(lock, [this] { return estado_->terminar || !estado_->tareas.empty(); });
    if (estado_->terminar) return estado_->codigo;
    Tarea tarea = std::move(estado_->tareas.front());
    estado_->tareas.pop_front();
    lock.unlock();
    tarea();
    tarea = nullptr;
    lock.lock();
  }
}

void BuclePrincipal::terminar(int codigo) {
  {
    std::lock_guard lock(estado_->mutex);
    estado_->terminar = true;
    estado_->codigo = codigo;
  }
  estado_->cambio.notify_all();
}

}  // namespace rq
