// Mutual exclusion that Clang's thread-safety analysis can check.
//
// libstdc++'s std::mutex carries no annotations, so members guarded by one cannot be declared as
// such. `Exclusion` is a std::mutex that can, and `Cerrojo` the scoped lock over it. With Clang
// and -Wthread-safety (the `clang` preset, built by CI with warnings as errors) a member declared
// `RQ_GUARDADO_POR(m)` that is touched without holding `m`, or a function declared
// `RQ_REQUIERE(m)` called without it, is a compile error. With GCC every macro is empty and the
// types are plain wrappers.
//
// Waiting on a condition while holding a Cerrojo: `cerrojo.esperar(condicion, predicado)` (or
// `esperarHasta`), which releases and takes the lock again as std::condition_variable does.
//
// State that belongs to one serial queue (or one thread) rather than to a mutex is checked the
// same way through `HiloDeCola`, below.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define RQ_ANOTACION(x) __attribute__((x))
#else
#define RQ_ANOTACION(x)
#endif

#define RQ_CAPACIDAD(nombre) RQ_ANOTACION(capability(nombre))
#define RQ_CAPACIDAD_CON_ALCANCE RQ_ANOTACION(scoped_lockable)
#define RQ_GUARDADO_POR(m) RQ_ANOTACION(guarded_by(m))
#define RQ_APUNTADO_GUARDADO_POR(m) RQ_ANOTACION(pt_guarded_by(m))
#define RQ_REQUIERE(...) RQ_ANOTACION(requires_capability(__VA_ARGS__))
#define RQ_EXCLUYE(...) RQ_ANOTACION(locks_excluded(__VA_ARGS__))
#define RQ_TOMA(...) RQ_ANOTACION(acquire_capability(__VA_ARGS__))
#define RQ_SUELTA(...) RQ_ANOTACION(release_capability(__VA_ARGS__))
#define RQ_INTENTA_TOMAR(...) RQ_ANOTACION(try_acquire_capability(__VA_ARGS__))
#define RQ_ANTES_QUE(...) RQ_ANOTACION(acquired_before(__VA_ARGS__))
#define RQ_DESPUES_QUE(...) RQ_ANOTACION(acquired_after(__VA_ARGS__))
#define RQ_SIN_ANALISIS RQ_ANOTACION(no_thread_safety_analysis)
// State that only the tasks of one queue touch, and functions that must run on it (HiloDeCola).
#define RQ_DE_LA_COLA(h) RQ_GUARDADO_POR(h)
#define RQ_EN_LA_COLA(h) RQ_REQUIERE(h)

namespace rq {

class RQ_CAPACIDAD("mutex") Exclusion {
 public:
  Exclusion() = default;
  Exclusion(const Exclusion&) = delete;
  Exclusion& operator=(const Exclusion&) = delete;

  void lock() RQ_TOMA() { m_.lock(); }
  void unlock() RQ_SUELTA() { m_.unlock(); }
  bool try_lock() RQ_INTENTA_TOMAR(true) { return m_.try_lock(); }

 private:
  friend class Cerrojo;
  std::mutex m_;
};

class RQ_CAPACIDAD_CON_ALCANCE Cerrojo {
 public:
  explicit Cerrojo(Exclusion& m) RQ_TOMA(m) : lock_(m.m_) {}
  ~Cerrojo() RQ_SUELTA() = default;
  Cerrojo(const Cerrojo&) = delete;
  Cerrojo& operator=(const Cerrojo&) = delete;

  // Releases the lock while waiting and holds it again when this returns, as
  // std::condition_variable::wait does; the analysis sees the lock held throughout.
  template <class Predicado>
  void esperar(std::condition_variable& condicion, Predicado predicado) {
    condicion.wait(lock_, predicado);
  }
  void esperar(std::condition_variable& condicion) { condicion.wait(lock_); }
  template <class Reloj, class Duracion, class Predicado>
  bool esperarHasta(std::condition_variable& condicion, std::chrono::time_point<Reloj, Duracion> limite,
                    Predicado predicado) {
    return condicion.wait_until(lock_, limite, predicado);
  }
  template <class Reloj, class Duracion>
  std::cv_status esperarHasta(std::condition_variable& condicion, std::chrono::time_point<Reloj, Duracion> limite) {
    return condicion.wait_until(lock_, limite);
  }

  // For a task that must run without the lock in the middle of a critical section (a queue's
  // task, a timer's callback): released here, held again by volverATomar().
  void soltar() RQ_SUELTA() { lock_.unlock(); }
  void volverATomar() RQ_TOMA() { lock_.lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// One serial queue's (or one thread's) ownership of state, as a capability the analysis checks.
// The owner keeps a HiloDeCola bound to its queue; the state is declared RQ_DE_LA_COLA(h), the
// helpers that must run there RQ_EN_LA_COLA(h); and code that the queue runs (a task's body, a
// callback the queue calls, a method documented as running there) begins with h.afirmar(). With
// Clang and -Wthread-safety, touching the state or calling such a helper in a function that
// neither asserted nor requires it is a compile error; debug builds also check at run time that
// afirmar() is called on the queue. In release builds the object is empty and afirmar() is
// nothing, so the check costs nothing there.
//
// afirmar() holds for the rest of the function it is called in, as a lock taken there would:
// a lambda is a function of its own, so a task posted to the queue asserts again in its body.
// Constructors and destructors are not analysed (they run while nobody else can reach the state).
class RQ_CAPACIDAD("cola") HiloDeCola {
 public:
  // Bound to `cola`: anything that tells `bool enEsteHilo() const` (ColaSerial, red::Contexto).
  template <class Cola>
  explicit HiloDeCola([[maybe_unused]] const Cola& cola)
#ifndef NDEBUG
      : cola_(&cola), enEsteHilo_([](const void* c) { return static_cast<const Cola*>(c)->enEsteHilo(); })
#endif
  {
  }
  // Bound to the thread that builds it: for an object made on the main thread and used there.
  HiloDeCola() = default;
  HiloDeCola(const HiloDeCola&) = delete;
  HiloDeCola& operator=(const HiloDeCola&) = delete;

  // The caller runs on the queue (checked in debug builds); to the analysis, it holds it.
  void afirmar() const RQ_ANOTACION(assert_capability(this)) {
#ifndef NDEBUG
    assert(enEsteHilo_ != nullptr ? enEsteHilo_(cola_) : std::this_thread::get_id() == hilo_);
#endif
  }

 private:
#ifndef NDEBUG
  const void* cola_ = nullptr;
  bool (*enEsteHilo_)(const void*) = nullptr;
  std::thread::id hilo_ = std::this_thread::get_id();
#endif
};

}  // namespace rq
