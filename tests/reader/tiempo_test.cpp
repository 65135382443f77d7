// Time across clock steps and sleep: pacing runs on the monotonic clock, and a stored reading
// ends at the first of its wall-clock and boot-time ages reaching 600 s, which the snapshot shows
// before any request or watch-loop turn.
#include <gtest/gtest.h>

#include "banco.h"

namespace rq::prueba {
namespace {

using Estado = Rivivu::Estado;

struct CasoPaso {
  const char* nombre;
  bool asentando;  // the step comes while a new attachment settles (else during retries)
  double paso;     // wall-clock step, seconds
  double luego;    // monotonic seconds after it
  bool descarga;   // a download starts at the next check
};

class PasoDePared : public ::testing::TestWithParam<CasoPaso> {};

// Settling and the spacing of attempts count monotonic seconds: the wall clock set back an hour
// does not stop attempts for an hour, nor set forward does it hurry them.
TEST_P(PasoDePared, ElRitmoSigueAlRelojMonotono) {
  const CasoPaso caso = GetParam();
  Banco banco;
  if (caso.asentando) {
    banco.conectar(1);
    banco.revisar();
  } else {
    banco.llegarAError();
  }
  banco.reloj.ajustarPared(caso.paso);
  banco.pasar(caso.luego);
  EXPECT_EQ(banco.revisar(), caso.descarga);
}

INSTANTIATE_TEST_SUITE_P(
    Tiempo, PasoDePared,
    ::testing::Values(CasoPaso{"reintentoAtras", false, -3600, 1.5, true},
                      CasoPaso{"reintentoAdelante", false, 3600, 1.0, false},
                      CasoPaso{"reintentoAdelanteLuego", false, 3600, 1.5, true},
                      CasoPaso{"asientoAtras", true, -3600, 1.5, true},
                      CasoPaso{"asientoAdelante", true, 3600, 1.0, false}),
    [](const auto& caso) { return std::string(caso.param.nombre); });

struct CasoFin {
  const char* nombre;
  double pared;      // wall-clock step, seconds
  double dormido;    // seconds asleep
  double monotono;   // monotonic seconds after that
  bool terminada;    // the reading's life is over by then
};

class FinDeLectura : public ::testing::TestWithParam<CasoFin> {};

// Right after the step, before any request and any watch-loop turn, the snapshot already tells
// the truth; the next turn of the watch loop makes it the reader's state and tells the shell.
TEST_P(FinDeLectura, ElResumenNoPrometeLoQueUnPedidoNoRecibiria) {
  const CasoFin caso = GetParam();
  Banco banco;
  banco.llegarAListo();
  const int avisos = banco.avisosHastaAhora();
  banco.reloj.ajustarPared(caso.pared);
  banco.reloj.suspender(caso.dormido);
  banco.pasar(caso.monotono);

  const auto antes = banco.rivivu->resumen();
  EXPECT_EQ(antes.disponible, !caso.terminada);
  EXPECT_EQ(antes.estado, caso.terminada ? Estado::esperando : Estado::listo);
  EXPECT_EQ(antes.mensaje, caso.terminada ? "Esperando el medidor" : "Lectura lista · medidor ABC123");
  // The page's cause agrees: this attachment was read, so it must be plugged in again.
  EXPECT_EQ(antes.causa, caso.terminada ? Rivivu::Causa::yaLeido : Rivivu::Causa::lista);

  banco.revisar();  // the computer woke up: the watch loop turns
  const auto despues = banco.estado();
  EXPECT_EQ(despues.estado, antes.estado);
  EXPECT_EQ(despues.disponible, antes.disponible);
  EXPECT_EQ(despues.causa, antes.causa);
  EXPECT_EQ(banco.avisosHastaAhora(), avisos + (caso.terminada ? 1 : 0));

  bool recibida = false;
  banco.pedir(1, [&](Rivivu::Resultado r) { recibida = std::holds_alternative<Lectura>(r); });
  EXPECT_EQ(recibida, !caso.terminada);
}

INSTANTIATE_TEST_SUITE_P(
    Tiempo, FinDeLectura,
    ::testing::Values(CasoFin{"paredAdelanteUnaHora", 3600, 0, 0, true},
                      CasoFin{"dormidoUnaHora", 0, 3600, 0, true},
                      CasoFin{"dormidoCasiDiezMinutos", 0, 599, 0.5, false},
                      CasoFin{"dormidoYDespiertoHastaLosDiez", 0, 599, 1.0, true},
                      CasoFin{"paredAtrasNoLaAlarga", -3600, 0, 600, true},
                      CasoFin{"paredAtrasAntesDeSuFin", -3600, 0, 599, false}),
    [](const auto& caso) { return std::string(caso.param.nombre); });

}  // namespace
}  // namespace rq::prueba
