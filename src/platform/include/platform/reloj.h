// Time as the rest of the program sees it: wall-clock instants, a monotonic clock for waits and
// timers, and two clocks that provide them: the real one, and a virtual one that tests drive.
//
// Threading contract: every member of a Reloj may be called from any thread. Tasks given to
// programar() run on a thread of the clock's choosing (the real clock's timer thread; for the
// virtual clock, whichever thread advances it) and must only be short and non-blocking: in
// practice they post work to a queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace rq {

class Senal;

// A wall-clock instant. Microseconds keep the whole calendar from year 1 on representable, so
// the distant past can be subtracted from now without overflow.
using Instante = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using Monotono = std::chrono::steady_clock::time_point;

// A fixed instant earlier than any real clock reading (0001-01-01T00:00:00Z).
Instante pasadoLejano();
// b - a in seconds.
double segundosEntre(Instante a, Instante b);
double segundosEntre(Monotono a, Monotono b);

class Reloj {
 public:
  virtual ~Reloj() = default;
  // The current wall-clock time.
  virtual Instante ahora() = 0;
  // The current monotonic time: what waits, sleeps and timers are measured on.
  virtual Monotono monotono() = 0;
  // Runs `tarea` once, no earlier than `segundos` from now on the monotonic clock.
  virtual void programar(double segundos, std::function<void()> tarea) = 0;
  // Waits until `senal` is raised (true) or `segundos` have passed (false).
  virtual bool esperar(Senal& senal, double segundos) = 0;
  // Suspends the calling thread for at least `segundos`.
  virtual void dormir(double segundos) = 0;
};

// The process-wide real clock (system and steady clocks, one timer thread started on first use).
Reloj& relojReal();

// A clock that only moves when told to, so tests never wait for real durations.
//
// Time moves in two ways. avanzar() moves it by a given amount, firing due timers in order on
// the calling thread. With autoAvance on, a thread that waits or sleeps on this clock moves it
// itself, straight to its own deadline or to the next timer, whichever comes first; it does so
// only while no activity is marked busy (see Ocupado), so work already under way on other
// threads (a simulated device completing a transfer) is always seen before time jumps.
class RelojVirtual final : public Reloj {
 public:
  // The wall clock starts at `inicio` and moves together with the monotonic clock.
  explicit RelojVirtual(Instante inicio = instanteInicial());
  ~RelojVirtual() override;

  Instante ahora() override;
  Monotono monotono() override;
  void programar(double segundos, std::function<void()> tarea) override;
  bool esperar(Senal& senal, double segundos) override;
  void dormir(double segundos) override;

  // Moves time forward by `segundos`, running every timer that falls due, in time order.
  void avanzar(double segundos);
  // Runs the timers already due without moving time.
  void avanzar() { avanzar(0.0); }
  void autoAvance(bool activo);
  // Seconds of virtual time since the clock was made.
  double transcurrido();
  // How many timers are waiting to fire.
  std::size_t pendientes();

  // Marks work in progress: while one exists, waiting threads do not move time themselves.
  class Ocupado {
   public:
    explicit Ocupado(RelojVirtual& reloj);
    ~Ocupado();
    Ocupado(const Ocupado&) = delete;
    Ocupado& operator=(const Ocupado&) = delete;

   private:
    RelojVirtual& reloj_;
  };

  static Instante instanteInicial();  // 2026-03-02T12:00:00Z

 private:
  void avanzarHasta(double objetivo, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable cambio_;
  const Instante inicio_;
  double ahora_ = 0.0;  // seconds since the start
  std::multimap<double, std::function<void()>> timers_;
  int ocupados_ = 0;
  bool autoAvance_ = false;
};

}  // namespace rq
