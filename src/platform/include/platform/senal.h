// A one-shot signal: raised once from any thread, waited for with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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
  std::mutex mutex_;
  std::condition_variable cv_;
  bool levantada_ = false;
};

}  // namespace rq
