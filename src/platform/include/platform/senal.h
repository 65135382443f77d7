// A one-shot signal: raised once from any thread, waited for with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>

#include "platform/exclusion.h"

namespace rq {

class Senal {
 public:
  // Raises the signal; later raises change nothing. Any thread.
  void levantar();
  bool levantada();
  // Waits until raised (true) or until `limite` on the steady clock (false).
  bool esperarHasta(std::chrono::steady_clock::time_point limite);
  // Waits at most `real` of real time; used by clocks that poll.
  bool esperarPor(std::chrono::nanoseconds real);

 private:
  Exclusion mutex_;  // leaf lock: nothing else is taken while it is held
  std::condition_variable cv_;
  bool levantada_ RQ_GUARDADO_POR(mutex_) = false;
};

}  // namespace rq
