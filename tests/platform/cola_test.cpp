#include "platform/cola.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/bucle.h"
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
  (void)cola.despuesDe(1.5, [&] {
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
  (void)cola.despuesDe(0.02, [&] {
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
    // Letting the handle go does not cancel the task.
    const Diferida soltada = cola.despuesDe(10, [valor] { EXPECT_EQ(*valor, 7); });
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

// Cancelling a delayed task drops it and what it captured at once, not at its time: the clock
// keeps no timer for it. Cancelling twice, or after the task ran, changes nothing.
TEST(ColaSerial, CancellingADelayedTaskDropsItAndItsCapturesAtOnce) {
  RelojVirtual reloj;
  ColaSerial cola("prueba.cancelar", reloj);
  std::atomic<int> corridas{0};
  auto valor = std::make_shared<int>(7);
  std::weak_ptr<int> observado = valor;
  Diferida cancelada = cola.despuesDe(120, [valor, &corridas] { ++corridas; });
  valor.reset();
  Diferida corrida = cola.despuesDe(1, [&corridas] { corridas += 10; });
  EXPECT_EQ(reloj.pendientes(), 2u);

  cancelada.cancelar();
  EXPECT_TRUE(observado.expired());
  EXPECT_EQ(reloj.pendientes(), 1u);
  cancelada.cancelar();

  reloj.avanzar(1);
  cola.sync([] {});
  corrida.cancelar();  // already ran
  reloj.avanzar(200);
  cola.sync([] {});
  EXPECT_EQ(corridas.load(), 10);
  Diferida().cancelar();  // an empty handle refers to nothing
}

// A sync() task that finds the queue idle runs on the caller's thread, as the queue's own task
// (enEsteHilo), and holds the queue back meanwhile; one that finds it busy or with tasks queued
// waits its turn behind them on the queue's thread, so order is kept either way.
TEST(ColaSerial, SyncOnAnIdleQueueRunsOnTheCallerAndHoldsTheQueue) {
  ColaSerial cola("prueba.prestada");
  const auto llamador = std::this_thread::get_id();
  cola.sync([] {});  // the queue's thread is up and idle
  std::thread::id donde;
  std::atomic<bool> otraCorrio{false};
  bool otraAntes = true;
  const bool enLaCola = cola.sync([&] {
    donde = std::this_thread::get_id();
    cola.async([&] { otraCorrio = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    otraAntes = otraCorrio.load();  // the queue must not run it while this task holds it
    return cola.enEsteHilo();
  });
  EXPECT_EQ(donde, llamador);
  EXPECT_TRUE(enLaCola);
  EXPECT_FALSE(otraAntes);
  EXPECT_FALSE(cola.enEsteHilo());
  EXPECT_THROW(cola.sync([&] { cola.sync([] {}); }), std::logic_error);

  Senal soltar;
  std::vector<int> orden;
  cola.async([&] {
    soltar.esperarPor(std::chrono::seconds(10));
    orden.push_back(1);
  });
  std::thread liberar([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    soltar.levantar();
  });
  cola.sync([&] {
    orden.push_back(2);
    donde = std::this_thread::get_id();
  });
  liberar.join();
  EXPECT_EQ(orden, (std::vector<int>{1, 2}));
  EXPECT_NE(donde, llamador);
}

// A task that already fell due, and waits behind a busy queue, is still dropped when cancelled.
TEST(ColaSerial, CancellingDropsADueTaskNotYetRun) {
  RelojVirtual reloj;
  ColaSerial cola("prueba.debida", reloj);
  Senal soltar;
  std::atomic<bool> corrio{false};
  cola.async([&] { soltar.esperarPor(std::chrono::seconds(10)); });  // holds the queue
  const Diferida tarde = cola.despuesDe(1, [&] { corrio = true; });
  reloj.avanzar(1);  // due: posted behind the task that holds the queue
  EXPECT_EQ(reloj.pendientes(), 0u);
  tarde.cancelar();
  soltar.levantar();
  cola.sync([] {});
  EXPECT_FALSE(corrio.load());
}

// What a task lets escape is reported with its thread's name through the installed hook, and the
// loop goes on: queues, the event loop run on the calling thread (the headless main loop) and the
// real clock's timers on the shared loop's own thread alike.
TEST(PoliticaDeFallos, EveryLoopReportsWhatEscapesWithItsThreadAndGoesOn) {
  std::mutex mutex;
  std::vector<std::string> lineas;
  instalarAvisoDeFallo([&](const std::string& linea) {
    std::lock_guard lock(mutex);
    lineas.push_back(linea);
  });
  auto vistas = [&] {
    std::lock_guard lock(mutex);
    return lineas;
  };

  ColaSerial cola("prueba.fallos");
  cola.async([] { throw std::runtime_error("se rompió la tarea"); });
  cola.async([] { throw 42; });
  EXPECT_EQ(cola.sync([] { return 5; }), 5);

  BucleEventos bucle("prueba.bucle");
  bucle.async([] { throw std::runtime_error("falla en el bucle"); });
  bucle.async([&] { bucle.terminar(4); });
  EXPECT_EQ(bucle.correr(), 4);

  Senal siguio;
  (void)relojReal().programar(0, [] { throw std::runtime_error("falla en el temporizador"); });
  (void)relojReal().programar(0, [&] { siguio.levantar(); });
  ASSERT_TRUE(siguio.esperarPor(std::chrono::seconds(10)));

  instalarAvisoDeFallo(nullptr);
  EXPECT_EQ(vistas(), (std::vector<std::string>{
                          "error no atendido en prueba.fallos: se rompió la tarea",
                          "error no atendido en prueba.fallos: error desconocido",
                          "error no atendido en principal: falla en el bucle",
                          "error no atendido en vigias: falla en el temporizador",
                      }));
}

// The real clock's timers can be cancelled too, and what they captured goes at once.
TEST(RelojReal, CancellingATimerReleasesItsCapturesAtOnce) {
  auto valor = std::make_shared<int>(1);
  std::weak_ptr<int> observado = valor;
  const Diferida d = relojReal().programar(3600, [valor] {});
  valor.reset();
  EXPECT_FALSE(observado.expired());
  d.cancelar();
  EXPECT_TRUE(observado.expired());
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

TEST(BucleEventos, RunsPostedTasksInOrderOnTheThreadThatRunsItUntilTerminated) {
  BucleEventos bucle("prueba.orden");
  std::vector<int> vistos;
  std::thread otro([&] {
    for (int i = 0; i < 10; ++i) bucle.async([&, i] { vistos.push_back(i); });
    bucle.async([&] { bucle.terminar(3); });
    bucle.async([&] { vistos.push_back(99); });  // after terminar(): never runs
  });
  EXPECT_EQ(bucle.correr(), 3);
  otro.join();
  EXPECT_EQ(vistos, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_THROW(bucle.sync([] {}), std::runtime_error) << "an ended loop runs nothing more";
}

TEST(BucleEventos, OnAThreadOfItsOwnItIsNamedAndSyncWaitsForItsTask) {
  BucleEventos bucle("prueba-hilo");
  bucle.correrEnHilo();
  bucle.correrEnHilo();  // a second call starts nothing
  const std::string nombre = bucle.sync([] {
    std::ifstream comm("/proc/self/task/" + std::to_string(gettid()) + "/comm");
    std::string visto;
    std::getline(comm, visto);
    return visto;
  });
  EXPECT_EQ(nombre, "prueba-hilo");
  EXPECT_FALSE(bucle.enEsteHilo());
  EXPECT_TRUE(bucle.sync([&] { return bucle.enEsteHilo(); }));
  EXPECT_THROW(bucle.sync([] { throw std::runtime_error("vuelve"); }), std::runtime_error);
  bool desdeElBucle = false;
  bucle.sync([&] {
    try {
      bucle.sync([] {});
    } catch (const std::logic_error&) {
      desdeElBucle = true;
    }
  });
  EXPECT_TRUE(desdeElBucle) << "sync() from the loop itself would wait for ever";
}

// A timer set before the program chose starts the loop's own thread; a later correr() takes the
// loop over, so never two threads run its handlers.
TEST(BucleEventos, CorrerTakesTheLoopOverFromItsOwnThread) {
  BucleEventos bucle("prueba-relevo");
  bucle.asegurarQueCorra();
  const auto propio = bucle.sync([] { return std::this_thread::get_id(); });
  EXPECT_NE(propio, std::this_thread::get_id());
  const auto principal = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::thread::id> hilos;
  // Posted again until it runs here; from then on every task must run here too.
  std::function<void()> buscar = [&] {
    if (std::this_thread::get_id() != principal) {
      bucle.async(buscar);
      return;
    }
    for (int i = 0; i < 100; ++i) {
      bucle.async([&] {
        std::lock_guard lock(mutex);
        hilos.push_back(std::this_thread::get_id());
      });
    }
    bucle.async([&] { bucle.terminar(5); });
  };
  bucle.async(buscar);
  EXPECT_EQ(bucle.correr(), 5);
  ASSERT_EQ(hilos.size(), 100u);
  for (const auto& hilo : hilos) EXPECT_EQ(hilo, principal);
}

// A wait on a line that closes never lasts for ever: a closed line refuses at once, and a task a
// line drops unrun (closed without draining) releases its waiter.
TEST(FilaDeTareas, WaitingOnALineThatClosesThrowsInsteadOfWaitingForEver) {
  FilaDeTareas fila;
  Senal empezo, soltar;
  std::thread corredor([&] { fila.correr("prueba.fila"); });
  fila.poner([&] {
    empezo.levantar();
    soltar.esperarPor(std::chrono::seconds(10));
  });
  ASSERT_TRUE(empezo.esperarPor(std::chrono::seconds(10)));
  std::atomic<bool> corrio{false};
  std::thread esperando([&] {
    // Queued behind the task under way, which holds the line until it is closed.
    EXPECT_THROW(fila.ponerYEsperar([&] { corrio = true; }), std::runtime_error);
  });
  fila.cerrar(false);
  esperando.join();
  soltar.levantar();
  corredor.join();
  EXPECT_FALSE(corrio.load());
  EXPECT_THROW(fila.ponerYEsperar([] {}), std::runtime_error);
}

}  // namespace
}  // namespace rq
