#include "app/presencia.h"

namespace rq {

std::optional<Presencia> presenciaDe(std::string_view texto) {
  for (const Presencia p : {Presencia::bandeja, Presencia::ventanaAlFrente, Presencia::ventanaDetras,
                            Presencia::sinPantalla}) {
    if (palabra(p) == texto) return p;
  }
  return std::nullopt;
}

}  // namespace rq
