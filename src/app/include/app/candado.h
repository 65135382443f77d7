// The single-instance check: an advisory lock (flock) on a file named after the application
// identifier, in the first place the platform offers where the file can be had (on Linux
// $XDG_RUNTIME_DIR, then the program's own folder in the user's state folder, the log's). Only a
// folder that this user alone can write is a place: never the shared temporary folder, where
// another user could plant a file, a link or a socket.
// Whoever holds the lock is the running instance; it is released by the kernel when the process
// ends, however it ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/plataforma.h"

namespace rq {

class CandadoInstancia {
 public:
  explicit CandadoInstancia(plataforma::Situacion situacion = plataforma::actual(),
                            plataforma::Descripcion descripcion = plataforma::activa());
  ~CandadoInstancia();
  CandadoInstancia(const CandadoInstancia&) = delete;
  CandadoInstancia& operator=(const CandadoInstancia&) = delete;

  // Running instances with this identifier, this process included: 1 when this process now holds
  // (or already held) the lock, 2 when another process holds it, 0 for the empty identifier.
  // A place that is no folder of this user's alone, or where the file cannot be opened or belongs
  // to another user, is passed over for the next one. Throws rq::Error naming each place and its reason when no place is left: then
  // nobody can tell whether another instance runs.
  std::size_t instancias(const std::string& identificador);
  // The lock file of the last verdict (held here, or by the running instance); empty before one.
  const plataforma::Ruta& archivo() const { return archivo_; }
  // The program's own folder among the places (made when missing), when it is one that only
  // this user can write; nothing otherwise.
  std::optional<plataforma::Ruta> carpetaPropia() const;

 private:
  plataforma::Situacion situacion_;
  plataforma::Descripcion descripcion_;
  std::string tomado_;  // identifier whose lock this object holds
  plataforma::Ruta archivo_;
  int fd_ = -1;
};

}  // namespace rq
