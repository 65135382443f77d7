// Time as the rest of the program sees it: wall-clock instants, a monotonic clock for waits and
// timers, a boot-time clock that also counts the time the computer slept, and the interface of
// the clocks that provide them. The program runs on the real clock; tests drive a virtual one
// (simulacion/reloj_virtual.h), which the agent never links.
//
// Which clock for what: durations (pacing, time-outs, pauses, how long a download took) are
// measured on the monotonic clock, which a clock set by hand or by the network does not move;
// it stands still while the computer sleeps. The wall clock dates things (a reading's time, the
// log's lines). The boot-time clock is the monotonic clock plus the time spent asleep: it ages
// what must not outlive a sleep (a reading kept for the page).
//
// Threading contract: every member of a Reloj may be called from any thread. Tasks given to
// programar() run on a thread of the clock's choosing (for the real clock, the thread that runs
// the loop of the small watchers, bucle.h; for a virtual clock, whichever thread advances it) and
// must only be short and non-blocking: in practice they post work to a queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace rq {

class Senal;

// A wall-clock instant. Microseconds keep the whole calendar from year 1 on representable, so
// the distant past can be subtracted from now without overflow.
using Instante = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using Monotono = std::chrono::steady_clock::time_point;

// Time since the computer started, sleep included (Linux CLOCK_BOOTTIME; on macOS the
// monotonic clock, which counts sleep there).
struct RelojDeArranque {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<RelojDeArranque>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using Arranque = RelojDeArranque::time_point;

// A fixed instant earlier than any real clock reading (0001-01-01T00:00:00Z).
Instante pasadoLejano();
// b - a in seconds.
double segundosEntre(Instante a, Instante b);
double segundosEntre(Monotono a, Monotono b);
double segundosEntre(Arranque a, Arranque b);

// Seconds as a duration that any of the clocks above can add: saturates at a hundred years
// instead of overflowing for huge or infinite values, and treats negative or NaN values as zero.
// The one conversion from the program's seconds to a duration.
std::chrono::nanoseconds duracionDe(double segundos);

// A delayed task that may still be dropped. Copyable; an empty handle (default-constructed)
// refers to nothing. Letting a handle go does not cancel its task.
class Diferida {
 public:
  // Whoever keeps the task: a clock's timer list, a queue's delayed task.
  class Dueno {
   public:
    virtual ~Dueno() = default;
    virtual void cancelar(std::uint64_t clave) = 0;
  };

  Diferida() = default;
  Diferida(std::weak_ptr<Dueno> dueno, std::uint64_t clave) : dueno_(std::move(dueno)), clave_(clave) {}

  // Drops the task if it has not started yet: it will not run, and what it captured has been
  // released when this returns. Does nothing for a task that already ran (or is running on
  // another thread), for one cancelled before, or once its clock or queue is gone. Any thread.
  void cancelar() const {
    if (auto dueno = dueno_.lock()) dueno->cancelar(clave_);
  }

 private:
  std::weak_ptr<Dueno> dueno_;
  std::uint64_t clave_ = 0;
};

class Reloj {
 public:
  virtual ~Reloj() = default;
  // The current wall-clock time.
  virtual Instante ahora() = 0;
  // The current monotonic time: what waits, sleeps, timers and every duration are measured on.
  virtual Monotono monotono() = 0;
  // The current boot time: monotonic time plus the time the computer has slept.
  virtual Arranque arranque() = 0;
  // Runs `tarea` once, no earlier than `segundos` from now on the monotonic clock, unless the
  // returned handle cancels it first.
  virtual Diferida programar(double segundos, std::function<void()> tarea) = 0;
  // Waits until `senal` is raised (true) or `segundos` have passed (false).
  virtual bool esperar(Senal& senal, double segundos) = 0;
  // Suspends the calling thread for at least `segundos`.
  virtual void dormir(double segundos) = 0;
};

// The process-wide real clock (system, steady and boot-time clocks; its timers on bucleComun(),
// which starts a thread of its own at the first timer unless the program said who runs it).
Reloj& relojReal();

}  // namespace rq
