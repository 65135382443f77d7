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
                         : Consulta([sondeo = std::make_shared<dueno::Sondeo>()](
                                        const std::vector<dueno::Pregunta>& preguntas) {
                             return sondeo->deConexiones(preguntas);
                           })) {}

std::vector<bool> Portero::operator()(const std::vector<dueno::Extremo>& pares, const dueno::Extremo& local) {
  std::vector<dueno::Pregunta> preguntas;
  preguntas.reserve(pares.size());
  for (const dueno::Extremo& par : pares) preguntas.push_back(dueno::Pregunta{par, local});
  const std::vector<std::optional<dueno::Usuario>> duenos = consulta_(preguntas);
  std::vector<bool> admitidos(pares.size(), false);
  for (std::size_t i = 0; i < pares.size(); ++i) {
    // A peer the answer leaves out is one nobody vouched for.
    const std::optional<dueno::Usuario> dueno = i < duenos.size() ? duenos[i] : std::nullopt;
    if (parAdmitido(dueno, propio_)) {
      admitidos[i] = true;
    } else if (anotar_ && anotados_.insert(dueno).second) {
      anotar_(dueno ? "se cerró sin respuesta una conexión de otro usuario (" + dueno::nombre(*dueno) + ")"
                    : "se cerró sin respuesta una conexión de dueño desconocido");
    }
  }
  return admitidos;
}

}  // namespace rq
