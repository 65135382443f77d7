// The single-instance check on Linux: an advisory lock (flock) on a file named after the
// application identifier in $XDG_RUNTIME_DIR (the temporary folder when unset). Whoever holds the
// lock is the running instance; it is released by the kernel when the process ends, however it
// ends.
#pragma once

#include <cstddef>
#include <string>

#include "platform/archivos.h"

namespace rq {

class CandadoInstancia {
 public:
  explicit CandadoInstancia(archivos::Ruta carpeta = archivos::carpetaEjecucion());
  ~CandadoInstancia();
  CandadoInstancia(const CandadoInstancia&) = delete;
  CandadoInstancia& operator=(const CandadoInstancia&) = delete;

  // Running instances with this identifier, this process included: 1 when this process now holds
  // (or already held) the lock, 2 when another process holds it, 0 for the empty identifier.
  // When the lock cannot be tried at all (no folder, no permission) only this process is counted.
  std::size_t instancias(const std::string& identificador);

 private:
  archivos::Ruta carpeta_;
  std::string tomado_;  // identifier whose lock this object holds
  int fd_ = -1;
};

}  // namespace rq
