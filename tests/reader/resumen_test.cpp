// The snapshot: taken from any thread without waiting for the reader's queue, and always made of
// parts from one moment, while the state keeps changing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "banco.h"
#include "platform/senal.h"

namespace rq::prueba {
namespace {

using namespace std::chrono_literals;
using Estado = Rivivu::Estado;

// A completion that holds the reader's queue until the test lets it go: meanwhile the snapshot
// is taken from the test's thread, and from the completion itself.
TEST(Resumen, NoEsperaALaColaDelLector) {
  Banco banco;
  banco.llegarAListo();
  Senal enRespuesta, soltar;
  std::promise<Rivivu::Resumen> desdeLaCola;
  std::weak_ptr<Rivivu> debil = banco.rivivu;
  banco.rivivu->pedir(5, [&, debil](Rivivu::Resultado) {
    if (auto r = debil.lock()) desdeLaCola.set_value(r->resumen());
    enRespuesta.levantar();
    soltar.esperarPor(10s);
  });
  ASSERT_TRUE(enRespuesta.esperarPor(10s));
  auto tomado = std::async(std::launch::async, [&] { return banco.rivivu->resumen(); });
  const bool volvio = tomado.wait_for(10s) == std::future_status::ready;
  soltar.levantar();
  ASSERT_TRUE(volvio) << "the snapshot waited for the reader's queue";
  for (const Rivivu::Resumen& r : {tomado.get(), desdeLaCola.get_future().get()}) {
    // What the hand-out left, which was published before the completion ran.
    EXPECT_EQ(r.estado, Estado::esperando);
    EXPECT_EQ(r.mensaje, "Lectura entregada a la página");
    EXPECT_TRUE(r.conectado);
    EXPECT_FALSE(r.disponible);
  }
}

using Foto = std::tuple<Estado, std::string, bool, bool>;

// Every snapshot that threads take while the bench runs the reader through arrivals, downloads
// (failed and good), hand-outs, expiries and departures is one of the moments the reader really
// went through: no part comes from another moment.
TEST(Resumen, SusCuatroPartesSonDeUnMismoMomento) {
  const std::string lista = "Lectura lista · medidor ABC123";
  const std::vector<Foto> momentos{
      {Estado::esperando, "Esperando el medidor", false, false},
      {Estado::esperando, "Esperando el medidor", true, false},
      {Estado::leyendo, "Leyendo el medidor…", true, false},
      {Estado::error, "Esperando que el medidor muestre Lnk…", true, false},
      {Estado::error, "Esperando que el medidor muestre Lnk…", false, false},
      {Estado::listo, lista, true, true},
      {Estado::listo, lista, false, true},
      {Estado::esperando, "Lectura entregada a la página", true, false},
      {Estado::esperando, "Lectura entregada a la página", false, false},
  };
  Banco banco;
  std::atomic<bool> parar{false};
  std::atomic<long> tomadas{0};
  std::atomic<int> ajenas{0};
  std::vector<std::thread> lectores;
  for (int i = 0; i < 4; ++i) {
    lectores.emplace_back([&] {
      while (!parar) {
        const Rivivu::Resumen r = banco.rivivu->resumen();
        const Foto foto{r.estado, r.mensaje, r.conectado, r.disponible};
        if (std::find(momentos.begin(), momentos.end(), foto) == momentos.end()) ++ajenas;
        ++tomadas;
      }
    });
  }
  for (std::uint64_t id = 1; id <= 200; ++id) {
    banco.fallaCon(ErrorMedidor::sinRespuesta());
    banco.primerIntento(id);  // leyendo, then error
    banco.leeBien();
    banco.pasar(1.5);
    banco.revisar();  // listo
    if (id % 3 == 0) {
      banco.pasar(Rivivu::vigencia);  // the reading's life ends
    } else {
      banco.pedir(30, [](Rivivu::Resultado) {});  // handed out
    }
    if (id % 2 == 0) {
      banco.desconectar();
      banco.revisar();
    }
  }
  parar = true;
  for (auto& hilo : lectores) hilo.join();
  EXPECT_GT(tomadas.load(), 0);
  EXPECT_EQ(ajenas.load(), 0);
}

}  // namespace
}  // namespace rq::prueba
