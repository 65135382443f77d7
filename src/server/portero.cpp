#include "server/portero.h"

#include <memory>
#include <utility>

namespace rq {

bool parAdmitido(const std::optional<dueno::Usuario>& dueno, const dueno::Usuario& propio) {
  return dueno && (*dueno == propio || dueno::delSistema(*dueno));
}

Portero::Portero(dueno::Usuario propio, Anotar anotar, Consulta consulta)
    : propio_(std::move(propio)),
      anotar_(std::move(anotar)),
      consulta_(consulta ? std::move(consulta)
                         : Consulta([sondeo = std::make_shared<dueno::Sondeo>()](const dueno::Extremo& par,
                                                                                const dueno::Extremo& local) {
                             return sondeo->deConexion(par, local);
                           })) {}

bool Portero::operator()(const dueno::Extremo& par, const dueno::Extremo& local) {
  const std::optional<dueno::Usuario> dueno = consulta_(par, local);
  if (parAdmitido(dueno, propio_)) return true;
  if (anotar_ && anotados_.insert(dueno).second) {
    anotar_(dueno ? "se cerró sin respuesta una conexión de otro usuario (" + dueno::nombre(*dueno) + ")"
                  : "se cerró sin respuesta una conexión de dueño desconocido");
  }
  return false;
}

}  // namespace rq
