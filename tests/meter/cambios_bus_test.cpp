// When a check of the bus walks the transport's list and when the last walk stands.
#include <gtest/gtest.h>

#include <optional>

#include "meter/detalle/cambios_bus.h"
#include "simulacion/reloj_virtual.h"

namespace rq {
namespace {

TEST(CambiosBus, AndaAlCambiarDuranteLaVentanaYCadaTanto) {
  struct Paso {
    double avance;                   // seconds before this check
    std::optional<std::int64_t> mira;  // what the look shows (nothing: no look on this system)
    bool anda;
  };
  const Paso pasos[] = {
      {0.0, 1, true},     // the first check
      {0.25, 1, true},    // within the window that every change opens
      {4.5, 1, true},
      {0.5, 1, false},    // 5 s quiet: the last walk stands
      {1.0, 1, false},
      {0.5, 1, true},     // 2 s since the last walk: one anyway
      {0.25, 1, false},
      {0.25, 2, true},    // a device came or went
      {0.25, 2, true},    // the transport may hear of it late
      {4.75, 2, true},
      {0.25, 2, false},
      {0.25, 3, true},    // the next one, well within the period
      {0.25, std::nullopt, true},  // no look at all: every check walks
      {0.0, std::nullopt, true},
  };
  RelojVirtual reloj;
  std::optional<std::int64_t> mira;
  int relecturas = 0;
  usb::CambiosBus cambios(reloj, [&](bool releer, usb::Huella& huella) {
    relecturas += releer;
    if (!mira) return false;
    huella.assign(1, *mira);
    return true;
  });
  int i = 0;
  for (const Paso& paso : pasos) {
    reloj.avanzar(paso.avance);
    mira = paso.mira;
    EXPECT_EQ(cambios.andar(), paso.anda) << "paso " << i;
    ++i;
  }
  // The folders are read again at each change only (the first look, then 2 and 3).
  EXPECT_EQ(relecturas, 3);
}

}  // namespace
}  // namespace rq
