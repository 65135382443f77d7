#include "app/presencia.h"

#include "app/decisiones.h"

namespace rq {

std::optional<Presencia> presenciaDe(std::string_view texto) {
  for (const Presencia p : {Presencia::icono, Presencia::ventanaAlFrente, Presencia::ventanaDetras,
                            Presencia::sinPantalla}) {
    if (palabra(p) == texto) return p;
  }
  return std::nullopt;
}

namespace textos {

Aviso yaFuncionaSegun(std::optional<Presencia> presencia) {
  // One text for every answer until each has words of its own.
  (void)presencia;
  return {yaFunciona, yaFuncionaInfo};
}

}  // namespace textos

}  // namespace rq
