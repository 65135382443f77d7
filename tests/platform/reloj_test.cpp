#include "platform/reloj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "platform/senal.h"
#include "platform/texto.h"
#include "simulacion/reloj_virtual.h"

namespace rq {
namespace {

TEST(Reloj, DistantPastIsBeforeAnyRealTimeAndSubtractsWithoutOverflow) {
  const double segundos = segundosEntre(pasadoLejano(), relojReal().ahora());
  EXPECT_GT(segundos, 2000.0 * 365 * 24 * 3600);
  EXPECT_EQ(iso8601(pasadoLejano()), "0001-01-01T00:00:00Z");
}

// The one conversion from seconds to a duration saturates and never goes negative.
TEST(Reloj, SecondsToDurationSaturates) {
  using std::chrono::nanoseconds;
  const nanoseconds cien = std::chrono::hours(24 * 365 * 100);
  const struct {
    double segundos;
    nanoseconds esperado;
  } casos[] = {
      {1.5, std::chrono::milliseconds(1500)},
      {0.0, nanoseconds::zero()},
      {-3.0, nanoseconds::zero()},
      {std::nan(""), nanoseconds::zero()},
      {1e300, cien},
      {std::numeric_limits<double>::infinity(), cien},
  };
  for (const auto& c : casos) EXPECT_EQ(duracionDe(c.segundos), c.esperado) << c.segundos;
}

// The three clocks of the virtual clock: together, except for a wall-clock step (only the wall
// moves) and a sleep (wall and boot time move, monotonic time and its timers stand still).
TEST(RelojVirtual, WallStepsAndSleepMoveOnlyTheirClocks) {
  RelojVirtual reloj;
  const Instante pared0 = reloj.ahora();
  const Monotono mono0 = reloj.monotono();
  const Arranque arranque0 = reloj.arranque();
  std::atomic<int> disparos{0};
  (void)reloj.programar(10, [&] { ++disparos; });

  reloj.avanzar(2);
  reloj.ajustarPared(-3600);
  EXPECT_DOUBLE_EQ(segundosEntre(pared0, reloj.ahora()), 2 - 3600);
  EXPECT_DOUBLE_EQ(segundosEntre(mono0, reloj.monotono()), 2);
  EXPECT_DOUBLE_EQ(segundosEntre(arranque0, reloj.arranque()), 2);

  reloj.suspender(3600);
  EXPECT_DOUBLE_EQ(segundosEntre(pared0, reloj.ahora()), 2);
  EXPECT_DOUBLE_EQ(segundosEntre(mono0, reloj.monotono()), 2);
  EXPECT_DOUBLE_EQ(segundosEntre(arranque0, reloj.arranque()), 3602);
  reloj.avanzar();
  EXPECT_EQ(disparos.load(), 0);
  reloj.avanzar(8);
  EXPECT_EQ(disparos.load(), 1);
}

TEST(Reloj, TheRealBootTimeClockCountsAtLeastTheMonotonicTime) {
  Reloj& reloj = relojReal();
  const Arranque a0 = reloj.arranque();
  const Monotono m0 = reloj.monotono();
  const Monotono m1 = reloj.monotono();
  const Arranque a1 = reloj.arranque();
  EXPECT_GE(segundosEntre(a0, a1), segundosEntre(m0, m1));
  EXPECT_GT(a0.time_since_epoch().count(), 0);
}

TEST(Senal, WaitTimesOutNoEarlierThanAskedAndReturnsAtOnceWhenRaised) {
  Senal senal;
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_FALSE(relojReal().esperar(senal, 0.03));
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(30));

  std::thread otro([&] { senal.levantar(); });
  EXPECT_TRUE(relojReal().esperar(senal, 30));
  otro.join();
  EXPECT_TRUE(relojReal().esperar(senal, 0));  // stays raised
}

TEST(RelojVirtual, AdvancingFiresTimersInTimeOrderEachAtItsOwnInstant) {
  RelojVirtual reloj;
  std::vector<std::pair<int, double>> vistos;
  (void)reloj.programar(3, [&] { vistos.emplace_back(3, reloj.transcurrido()); });
  (void)reloj.programar(1, [&] {
    vistos.emplace_back(1, reloj.transcurrido());
    (void)reloj.programar(0.5, [&] { vistos.emplace_back(15, reloj.transcurrido()); });
  });
  (void)reloj.programar(2, [&] { vistos.emplace_back(2, reloj.transcurrido()); });
  reloj.avanzar(2.5);
  EXPECT_EQ(vistos, (std::vector<std::pair<int, double>>{{1, 1.0}, {15, 1.5}, {2, 2.0}}));
  EXPECT_DOUBLE_EQ(reloj.transcurrido(), 2.5);
  EXPECT_EQ(reloj.pendientes(), 1u);
  EXPECT_DOUBLE_EQ(segundosEntre(RelojVirtual::instanteInicial(), reloj.ahora()), 2.5);
  EXPECT_EQ(iso8601(RelojVirtual::instanteInicial()), "2026-03-02T12:00:00Z");
}

TEST(RelojVirtual, ManualWaitsEndWhenAnotherThreadAdvancesOrRaises) {
  RelojVirtual reloj;
  Senal senal;
  std::atomic<bool> resultado{true}, termino{false};
  double alTerminar = 0;
  std::thread esperando([&] {
    const double desde = reloj.transcurrido();
    resultado = reloj.esperar(senal, 3);
    alTerminar = reloj.transcurrido() - desde;
    termino = true;
  });
  while (!termino) {
    reloj.avanzar(0.25);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  esperando.join();
  EXPECT_FALSE(resultado);
  EXPECT_GE(alTerminar, 3.0);

  std::thread otra([&] { resultado = reloj.esperar(senal, 3); });
  senal.levantar();
  otra.join();
  EXPECT_TRUE(resultado);
}

TEST(RelojVirtual, AutoAdvanceJumpsToTheDeadlineOrNextTimerButNotWhileBusy) {
  RelojVirtual reloj;
  reloj.autoAvance(true);
  Senal nunca;
  EXPECT_FALSE(reloj.esperar(nunca, 90));
  EXPECT_DOUBLE_EQ(reloj.transcurrido(), 90);

  // A timer that raises the signal wakes the wait at the timer's instant.
  Senal senal;
  (void)reloj.programar(0.5, [&] { senal.levantar(); });
  EXPECT_TRUE(reloj.esperar(senal, 3));
  EXPECT_DOUBLE_EQ(reloj.transcurrido(), 90.5);

  // Work marked busy on another thread is seen before time moves.
  Senal tarde;
  auto ocupado = std::make_unique<RelojVirtual::Ocupado>(reloj);
  std::thread trabajo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tarde.levantar();
    ocupado.reset();
  });
  EXPECT_TRUE(reloj.esperar(tarde, 0.25));
  trabajo.join();
  EXPECT_DOUBLE_EQ(reloj.transcurrido(), 90.5);

  reloj.dormir(0.25);
  EXPECT_DOUBLE_EQ(reloj.transcurrido(), 90.75);
}

}  // namespace
}  // namespace rq
