#include "app/presencia.h"

#include <array>
#include <utility>

#include "app/decisiones.h"

namespace rq {
namespace {

constexpr std::array<std::pair<Presencia, std::string_view>, 4> palabras{{
    {Presencia::icono, "icono"},
    {Presencia::ventanaAlFrente, "ventana-al-frente"},
    {Presencia::ventanaDetras, "ventana-detras"},
    {Presencia::sinPantalla, "sin-pantalla"},
}};

}  // namespace

std::string_view palabra(Presencia presencia) {
  for (const auto& [p, texto] : palabras) {
    if (p == presencia) return texto;
  }
  return {};
}

std::optional<Presencia> presenciaDe(std::string_view texto) {
  for (const auto& [p, t] : palabras) {
    if (t == texto) return p;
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
