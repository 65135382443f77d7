// Time as the rest of the program sees it: wall-clock instants, a monotonic clock for waits and
// timers, and the interface of the clocks that provide them. The program runs on the real clock;
// tests drive a virtual one (simulacion/reloj_virtual.h), which the agent never links.
//
// Threading contract: every member of a Reloj may be called from any thread. Tasks given to
// programar() run on a thread of the clock's choosing (the real clock's timer thread; for a
// virtual clock, whichever thread advances it) and must only be short and non-blocking: in
// practice they post work to a queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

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

}  // namespace rq
