// The hand-over between the sessions of one computer: what each part does, and the back-off of
// an agent waiting for the port.
#include "app/sesion.h"

#include <gtest/gtest.h>

namespace rq::sesion {
namespace {

TEST(Sesion, LaConductaDeCadaPapel) {
  const struct {
    std::optional<bool> activa;
    bool puertoTomado;
    Conducta esperada;
  } filas[] = {
      // No session manager, or a session without a seat: as ever (the start fails on a taken port).
      {std::nullopt, false, {.escuchar = true, .leer = true, .otraSesion = false, .fallarSiOcupado = true}},
      {std::nullopt, true, {.escuchar = true, .leer = true, .otraSesion = false, .fallarSiOcupado = true}},
      // At the screen: listens and reads; while the port is still held, waits for it and says so.
      {true, false, {.escuchar = true, .leer = true, .otraSesion = false, .fallarSiOcupado = false}},
      {true, true, {.escuchar = true, .leer = true, .otraSesion = true, .fallarSiOcupado = false}},
      // Behind another session: lets the port and the meter go.
      {false, false, {.escuchar = false, .leer = false, .otraSesion = true, .fallarSiOcupado = false}},
      {false, true, {.escuchar = false, .leer = false, .otraSesion = true, .fallarSiOcupado = false}},
  };
  for (const auto& fila : filas) {
    const Conducta c = conducta(papel(fila.activa), fila.puertoTomado);
    SCOPED_TRACE(testing::Message() << "activa " << (fila.activa ? (*fila.activa ? "sí" : "no") : "—")
                                    << ", tomado " << fila.puertoTomado);
    EXPECT_EQ(c.escuchar, fila.esperada.escuchar);
    EXPECT_EQ(c.leer, fila.esperada.leer);
    EXPECT_EQ(c.otraSesion, fila.esperada.otraSesion);
    EXPECT_EQ(c.fallarSiOcupado, fila.esperada.fallarSiOcupado);
  }
}

TEST(Sesion, LaEsperaCreceHastaDosSegundos) {
  const double esperadas[] = {0.1, 0.2, 0.4, 0.8, 1.6, 2.0, 2.0};
  for (int i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(espera(i + 1), esperadas[i]) << "intento " << i + 1;
  EXPECT_DOUBLE_EQ(espera(1000), 2.0);
}

}  // namespace
}  // namespace rq::sesion
