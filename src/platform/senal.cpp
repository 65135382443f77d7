#include "platform/senal.h"

namespace rq {

void Senal::levantar() {
  // Notifying under the lock: a waiter cannot return (and perhaps destroy the signal) until
  // this call no longer touches it.
  Cerrojo cerrojo(mutex_);
  levantada_ = true;
  cv_.notify_all();
}

bool Senal::levantada() {
  Cerrojo cerrojo(mutex_);
  return levantada_;
}

bool Senal::esperarHasta(std::chrono::steady_clock::time_point limite) {
  Cerrojo cerrojo(mutex_);
  return cerrojo.esperarHasta(cv_, limite, [this]() RQ_REQUIERE(mutex_) { return levantada_; });
}

bool Senal::esperarPor(std::chrono::nanoseconds real) {
  Cerrojo cerrojo(mutex_);
  return cerrojo.esperarHasta(cv_, std::chrono::steady_clock::now() + real,
                              [this]() RQ_REQUIERE(mutex_) { return levantada_; });
}

}  // namespace rq
