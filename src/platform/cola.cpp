#include "platform/cola.h"

#include <utility>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "platform/proceso.h"

namespace rq {

// ---- the failure policy --------------------------------------------------------------------

namespace {

struct Aviso {
  Exclusion mutex;  // leaf lock: the hook is copied out and called without it
  AvisoDeFallo aviso RQ_GUARDADO_POR(mutex);
};

Aviso& avisoGlobal() {
  // Never destroyed: a loop may report a failure while the process is ending.
  static Aviso* aviso = new Aviso();
  return *aviso;
}

void aError(const std::string& linea) noexcept { std::fprintf(stderr, "Rivivu Quibel: %s\n", linea.c_str()); }

}  // namespace

void instalarAvisoDeFallo(AvisoDeFallo aviso) {
  Aviso& global = avisoGlobal();
  Cerrojo cerrojo(global.mutex);
  global.aviso = std::move(aviso);
}

std::string textoDelErrorActual() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "error desconocido";
  }
}

void avisarFallo(const std::string& linea) noexcept {
  try {
    AvisoDeFallo aviso;
    {
      Aviso& global = avisoGlobal();
      Cerrojo cerrojo(global.mutex);
      aviso = global.aviso;
    }
    if (!aviso) {
      aError(linea);
      return;
    }
    try {
      aviso(linea);
    } catch (...) {
      aError(linea);
    }
  } catch (...) {
    aError(linea);  // copying the hook failed
  }
}

void anotarFalloEscapado(std::string_view hilo) noexcept {
  try {
    avisarFallo("error no atendido en " + std::string(hilo) + ": " + textoDelErrorActual());
  } catch (...) {
    // Out of memory while building the line: nothing more can be said.
  }
}

void ejecutarTarea(Tarea& tarea, std::string_view hilo) noexcept {
  try {
    tarea();
  } catch (...) {
    anotarFalloEscapado(hilo);
  }
  tarea = nullptr;  // what the task captured is released before the next one runs
}

// ---- FilaDeTareas ----------------------------------------------------------------------------

bool FilaDeTareas::poner(Tarea tarea) {
  {
    Cerrojo cerrojo(mutex_);
    if (cerrada_) return false;
    tareas_.push_back(std::move(tarea));
  }
  cambio_.notify_one();
  return true;
}

void FilaDeTareas::ponerYEsperar(Tarea tarea) {
  // A packaged task that is dropped unrun breaks its promise: the wait cannot outlive the line.
  auto paso = std::make_shared<std::packaged_task<void()>>(std::move(tarea));
  std::future<void> hecho = paso->get_future();
  // The line holds the only reference: a task it drops takes the promise with it.
  if (!poner([paso = std::move(paso)] { (*paso)(); })) throw std::runtime_error("la cola está cerrada");
  try {
    hecho.get();
  } catch (const std::future_error&) {
    throw std::runtime_error("la cola se cerró sin correr la tarea");
  }
}

void FilaDeTareas::cerrarTras(Tarea ultima) {
  {
    Cerrojo cerrojo(mutex_);
    if (!cerrada_) tareas_.push_back(std::move(ultima));
    cerrada_ = true;
  }
  cambio_.notify_all();
}

void FilaDeTareas::cerrar(bool drenar) {
  std::deque<Tarea> soltadas;
  {
    Cerrojo cerrojo(mutex_);
    cerrada_ = true;
    drenar_ = drenar_ && drenar;
    if (!drenar_) soltadas.swap(tareas_);
  }
  cambio_.notify_all();
  // `soltadas` die here, outside the lock: their captures may take locks of their own.
}

void FilaDeTareas::correr(std::string_view hilo) {
  Cerrojo cerrojo(mutex_);
  for (;;) {
    cerrojo.esperar(cambio_, [this]() RQ_REQUIERE(mutex_) { return terminada() || (!tareas_.empty() && !ocupada_); });
    if (terminada()) return;
    Tarea tarea = std::move(tareas_.front());
    tareas_.pop_front();
    ocupada_ = true;
    cerrojo.soltar();
    ejecutarTarea(tarea, hilo);
    cerrojo.volverATomar();
    ocupada_ = false;
  }
}

bool FilaDeTareas::tomar() {
  Cerrojo cerrojo(mutex_);
  if (cerrada_ || ocupada_ || !tareas_.empty()) return false;
  ocupada_ = true;
  return true;
}

void FilaDeTareas::soltar() {
  bool esperan;
  {
    Cerrojo cerrojo(mutex_);
    ocupada_ = false;
    // The loop waits for the line only when something was queued meanwhile (or it was closed,
    // which woke the loop already): an idle queue's thread is not woken for nothing.
    esperan = !tareas_.empty() || cerrada_;
  }
  if (esperan) cambio_.notify_all();
}

// ---- ColaSerial ------------------------------------------------------------------------------

// What the queue's thread and its delayed tasks share; it outlives the ColaSerial object while
// the thread drains the tasks already submitted.
struct ColaSerial::Estado {
  std::string etiqueta;
  FilaDeTareas fila;
  std::thread::id hiloId;  // written before the thread can run a task, read-only afterwards
};

namespace {

// The queue whose idle line this thread holds for a sync() task it runs itself, if any.
thread_local const void* colaTomada = nullptr;

// One delayed task of a queue: held by the clock's timer until it falls due, then by the queue
// until it runs; the handle holds it weakly. Cancelling takes the task out (so what it captured
// goes at once) and takes the timer out of the clock (so nothing is held until its time).
class Aplazada final : public Diferida::Dueno {
 public:
  explicit Aplazada(Tarea tarea) : tarea_(std::move(tarea)) {}

  void fijarTemporizador(Diferida temporizador) {
    bool cancelada;
    {
      Cerrojo cerrojo(mutex_);
      temporizador_ = temporizador;
      cancelada = cancelada_;
    }
    if (cancelada) temporizador.cancelar();  // cancelled before the clock's handle was known
  }

  void cancelar(std::uint64_t) override {
    Tarea tarea;
    Diferida temporizador;
    {
      Cerrojo cerrojo(mutex_);
      cancelada_ = true;
      tarea = std::move(tarea_);
      temporizador = temporizador_;
    }
    temporizador.cancelar();
    // `tarea` dies here, outside the lock: its captures may take locks of their own.
  }

  // On the queue: the task, unless it was cancelled.
  Tarea tomar() {
    Cerrojo cerrojo(mutex_);
    return std::move(tarea_);
  }

 private:
  Exclusion mutex_;  // leaf lock
  Tarea tarea_ RQ_GUARDADO_POR(mutex_);
  Diferida temporizador_ RQ_GUARDADO_POR(mutex_);
  bool cancelada_ RQ_GUARDADO_POR(mutex_) = false;
};

}  // namespace

ColaSerial::ColaSerial(std::string etiqueta, Reloj& reloj) : estado_(std::make_shared<Estado>()), reloj_(reloj) {
  estado_->etiqueta = std::move(etiqueta);
  std::thread hilo = hiloNombrado(estado_->etiqueta, [estado = estado_] { estado->fila.correr(estado->etiqueta); });
  estado_->hiloId = hilo.get_id();
  // The thread keeps the shared state alive itself, so it may finish after this object is gone
  // (when the last reference to the queue's owner drops inside one of its own tasks).
  hilo.detach();
}

ColaSerial::~ColaSerial() {
  auto terminado = std::make_shared<std::promise<void>>();
  std::future<void> fin = terminado->get_future();
  if (enEsteHilo()) {
    // Inside one of the queue's own tasks: the remaining tasks run after it returns.
    estado_->fila.cerrar(true);
    return;
  }
  // Wait for what was submitted before.
  estado_->fila.cerrarTras([terminado] { terminado->set_value(); });
  fin.wait();
}

const std::string& ColaSerial::etiqueta() const { return estado_->etiqueta; }

// Only delayed tasks can arrive after the queue was closed; they are dropped.
void ColaSerial::async(Tarea tarea) { estado_->fila.poner(std::move(tarea)); }

Diferida ColaSerial::despuesDe(double segundos, Tarea tarea) {
  auto aplazada = std::make_shared<Aplazada>(std::move(tarea));
  std::weak_ptr<Estado> estado = estado_;
  aplazada->fijarTemporizador(reloj_.programar(segundos, [estado, aplazada] {
    if (auto vivo = estado.lock()) {
      vivo->fila.poner([aplazada] {
        Tarea propia = aplazada->tomar();
        if (propia) propia();
      });
    }
  }));
  return Diferida(aplazada, 0);
}

bool ColaSerial::enEsteHilo() const {
  return std::this_thread::get_id() == estado_->hiloId || colaTomada == estado_.get();
}

ColaSerial::Turno::Turno(ColaSerial& cola) {
  if (cola.enEsteHilo()) throw std::logic_error("sync() on the queue '" + cola.estado_->etiqueta + "' from its own thread");
  if (!cola.estado_->fila.tomar()) return;
  estado_ = cola.estado_;
  antes_ = std::exchange(colaTomada, estado_.get());
}

ColaSerial::Turno::~Turno() {
  if (!estado_) return;
  colaTomada = antes_;
  estado_->fila.soltar();
}

void ColaSerial::ejecutarYEsperar(Tarea tarea) {
  // The queue was busy (Turno lent nothing): the task (a packaged task, which keeps its own
  // exception for the caller) waits its turn. A queue already closed (its destructor under way
  // on another thread) throws instead of waiting.
  estado_->fila.ponerYEsperar(std::move(tarea));
}

std::thread hiloNombrado(std::string nombre, std::function<void()> cuerpo) {
  return std::thread([nombre = std::move(nombre), cuerpo = std::move(cuerpo)] {
    proceso::nombrarEsteHilo(nombre);
    cuerpo();
  });
}

}  // namespace rq
