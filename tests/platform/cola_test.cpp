#include "platform/cola.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/senal.h"
#include "simulacion/reloj_virtual.h"

namespace rq {
namespace {

TEST(ColaSerial, RunsTasksOneAtATimeInSubmissionOrderOnItsOwnThread) {
  ColaSerial cola("prueba.orden");
  std::vector<int> vistos;
  std::atomic<int> activos{0};
  bool solapados = false;
  const auto llamador = std::this_thread::get_id();
  bool enOtroHilo = true;
  for (int i = 0; i < 2000; ++i) {
    cola.async([&, i] {
      if (activos.fetch_add(1) != 0) solapados = true;
      if (std::this_thread::get_id() == llamador) enOtroHilo = false;
      vistos.push_back(i);
      activos.fetch_sub(1);
    });
  }
  cola.sync([] {});
  ASSERT_EQ(vistos.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(vistos[i], i);
  EXPECT_FALSE(solapados);
  EXPECT_TRUE(enOtroHilo);
}

TEST(ColaSerial, SyncReturnsTheValueAndRethrowsFromAnyOtherThread) {
  ColaSerial cola("prueba.sync");
  std::vector<std::thread> hilos;
  std::atomic<int> correctos{0};
  for (int h = 0; h < 8; ++h) {
    hilos.emplace_back([&, h] {
      for (int i = 0; i < 100; ++i) {
        if (cola.sync([&] { return h * 1000 + i; }) == h * 1000 + i) ++correctos;
      }
    });
  }
  for (auto& hilo : hilos) hilo.join();
  EXPECT_EQ(correctos.load(), 800);
  EXPECT_THROW(cola.sync([]() -> int { throw std::runtime_error("falla"); }), std::runtime_error);
}

TEST(ColaSerial, SyncFromItsOwnThreadIsRefusedInsteadOfDeadlocking) {
  ColaSerial cola("prueba.propia");
  bool rechazado = false;
  cola.sync([&] {
    try {
      cola.sync([] {});
    } catch (const std::logic_error&) {
      rechazado = true;
    }
  });
  EXPECT_TRUE(rechazado);
}

TEST(ColaSerial, DelayedTasksRunNoEarlierThanAskedAndOnTheirQueue) {
  RelojVirtual reloj;
  ColaSerial cola("prueba.tarde", reloj);
  std::atomic<int> corridas{0};
  std::atomic<bool> enLaCola{false};
  cola.despuesDe(1.5, [&] {
    enLaCola = cola.enEsteHilo();
    ++corridas;
  });
  reloj.avanzar(1.4999);
  cola.sync([] {});
  EXPECT_EQ(corridas.load(), 0);
  reloj.avanzar(0.0001);
  cola.sync([] {});
  EXPECT_EQ(corridas.load(), 1);
  EXPECT_TRUE(enLaCola.load());
}

TEST(ColaSerial, DelayedTaskOnTheRealClockIsNeverEarly) {
  ColaSerial cola("prueba.real");
  Senal hecho;
  const auto inicio = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point corrio;
  cola.despuesDe(0.02, [&] {
    corrio = std::chrono::steady_clock::now();
    hecho.levantar();
  });
  ASSERT_TRUE(hecho.esperarPor(std::chrono::seconds(5)));
  EXPECT_GE(corrio - inicio, std::chrono::milliseconds(20));
}

TEST(ColaSerial, TasksKeepWhatTheyCapturedAliveUntilTheyHaveRun) {
  RelojVirtual reloj;
  ColaSerial cola("prueba.vida", reloj);
  std::weak_ptr<int> observado;
  {
    auto valor = std::make_shared<int>(7);
    observado = valor;
    cola.despuesDe(10, [valor] { EXPECT_EQ(*valor, 7); });
  }
  EXPECT_FALSE(observado.expired());
  reloj.avanzar(10);
  cola.sync([] {});
  EXPECT_TRUE(observado.expired());
}

TEST(ColaSerial, DestroyingTheQueueRunsWhatWasSubmittedAndMayHappenInsideItsOwnTask) {
  std::atomic<int> corridas{0};
  {
    ColaSerial cola("prueba.fin");
    for (int i = 0; i < 100; ++i) cola.async([&] { ++corridas; });
  }
  EXPECT_EQ(corridas.load(), 100);

  // The owner of a queue may be released by the last task that holds it.
  struct Duenio {
    ColaSerial cola{"prueba.duenio"};
  };
  auto duenio = std::make_shared<Duenio>();
  Senal soltado, hecho;
  duenio->cola.async([duenio, &soltado, &hecho]() mutable {
    ASSERT_TRUE(soltado.esperarPor(std::chrono::seconds(5)));
    duenio.reset();  // the last reference: the queue is destroyed inside its own task
    hecho.levantar();
  });
  duenio.reset();
  soltado.levantar();
  EXPECT_TRUE(hecho.esperarPor(std::chrono::seconds(5)));
}

TEST(HiloNombrado, TheOsSeesItsName) {
  Senal listo, salir;
  pid_t tid = 0;
  std::thread hilo = hiloNombrado("vigia-medidor", [&] {
    tid = gettid();
    listo.levantar();
    salir.esperarPor(std::chrono::seconds(5));
  });
  ASSERT_TRUE(listo.esperarPor(std::chrono::seconds(5)));
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string nombre;
  std::getline(comm, nombre);
  salir.levantar();
  hilo.join();
  EXPECT_EQ(nombre, "vigia-medidor");
}

TEST(BuclePrincipal, RunsPostedTasksOnTheCallingThreadUntilTerminated) {
  BuclePrincipal bucle;
  std::vector<int> vistos;
  std::thread otro([&] {
    for (int i = 0; i < 10; ++i) bucle.async([&, i] { vistos.push_back(i); });
    bucle.async([&] { bucle.terminar(3); });
  });
  EXPECT_EQ(bucle.correr(), 3);
  otro.join();
  EXPECT_EQ(vistos, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace rq
