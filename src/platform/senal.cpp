#include "platform/senal.h"

namespace rq {

void Senal::levantar() {
  // Notifying under the lock: a waiter cannot return (and perhaps destroy the signal) until
  // this call no longer touches it.
  std::lock_guard lock(mutex_);
  levantada_ = true;
  cv_.notify_all();
}

bool Senal::levantada() {
  std::lock_guard lock(mutex_);
  return levantada_;
}

bool Senal::esperarHasta(std::chrono::steady_clock::time_point limite) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, limite, [this] { return levantada_; });
}

bool Senal::esperarPor(std::chrono::nanoseconds real) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, real, [this] { return levantada_; });
}

}  // namespace rq
