// What Windows' Run value and the Startup settings' value beside it say, and what the menu's
// toggle then does: pure, so every system checks Windows' rows.
#include <gtest/gtest.h>

#include "app/inicio.h"

namespace rq {
namespace {

using Inicio::Entrada;
using Inicio::Paso;

TEST(InicioValor, RunYAprobacion) {
  const std::string linea = "\"C:\\x\\rivivu-quibel.exe\" --al-iniciar-sesion";
  const auto bytes = [](std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); };
  const struct {
    std::optional<std::string> valor, aprobacion;
    Entrada entrada;
  } filas[] = {
      {std::nullopt, std::nullopt, Entrada::ausente},
      {std::nullopt, bytes({0x03, 0, 0, 0}), Entrada::ausente},  // the settings remember a value that is gone
      {std::string(), std::nullopt, Entrada::ausente},
      {linea, std::nullopt, Entrada::encendida},
      {linea, bytes({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Entrada::encendida},
      {linea, bytes({0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Entrada::encendida},
      {linea, bytes({0x03, 0, 0, 0, 0xd4, 0x0d, 0x43, 0x8d, 0xc8, 0x3b, 0xd9, 0x01}), Entrada::apagada},
  };
  for (const auto& f : filas) {
    EXPECT_EQ(Inicio::leerValorRegistro(f.valor, f.aprobacion), f.entrada)
        << f.valor.value_or("(sin valor)") << " / " << (f.aprobacion ? f.aprobacion->size() : 0) << " bytes";
  }
  // This user's value turned off in the settings, with no computer's value: the check mark is
  // off and the toggle writes the value again (which takes the settings' value away).
  EXPECT_EQ(Inicio::decidir(Entrada::ausente, Entrada::apagada), (Inicio::Decision{false, Paso::escribir}));
}

}  // namespace
}  // namespace rq
