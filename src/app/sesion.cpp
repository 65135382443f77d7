#include "app/sesion.h"

#include <algorithm>

namespace rq::sesion {

Papel papel(std::optional<bool> activa) {
  if (!activa) return Papel::ajeno;
  return *activa ? Papel::activa : Papel::inactiva;
}

Conducta conducta(Papel papel, bool puertoTomado) {
  switch (papel) {
    case Papel::ajeno: return {.escuchar = true, .leer = true, .otraSesion = false, .fallarSiOcupado = true};
    case Papel::activa:
      return {.escuchar = true, .leer = true, .otraSesion = puertoTomado, .fallarSiOcupado = false};
    case Papel::inactiva: return {.escuchar = false, .leer = false, .otraSesion = true, .fallarSiOcupado = false};
  }
  return {};
}

double espera(int intento) {
  // 0.1, 0.2, 0.4, 0.8, 1.6 s: about 3 s in all for an agent that is letting go; then 2 s.
  double segundos = 0.1;
  for (int i = 1; i < intento && segundos < 2.0; ++i) segundos *= 2;
  return std::min(segundos, 2.0);
}

}  // namespace rq::sesion
