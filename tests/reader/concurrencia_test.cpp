// The reader as the program runs it: the real watch thread and queues over the simulated meter
// with the real download, requests and snapshots coming from several threads while the meter is
// plugged in and out and downloads fail and succeed.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simulacion/medidor_simulado.h"
#include "platform/cola.h"
#include "platform/reloj.h"
#include "reader/rivivu.h"

namespace rq {
namespace {

using namespace std::chrono_literals;
using Estado = Rivivu::Estado;

struct Testigo {
  std::promise<void> fin;
  ~Testigo() { fin.set_value(); }
};

// The state and its message always change together.
bool coherente(const Rivivu::Resumen& r) {
  switch (r.estado) {
    case Estado::esperando:
      return r.mensaje == "Esperando el medidor" || r.mensaje == "Lectura entregada a la página";
    case Estado::leyendo:
      return r.mensaje == "Leyendo el medidor…";
    case Estado::listo:
      return r.mensaje == "Lectura lista · medidor SIM-7";
    case Estado::error:
      return r.mensaje == "Esperando que el medidor muestre Lnk…";
  }
  return false;
}

TEST(Concurrencia, CadaPedidoSeRespondeExactamenteUnaVez) {
  constexpr int hilosPedidores = 4;
  constexpr int pedidosPorHilo = 50;
  constexpr int total = hilosPedidores * pedidosPorHilo;

  std::array<std::atomic<int>, total> respuestas{};
  std::atomic<int> respondidos{0}, lecturas{0}, vencidos{0}, otros{0};
  std::atomic<int> avisos{0};
  std::atomic<bool> incoherente{false};
  std::mutex mutexLog;
  std::vector<std::string> log;

  RelojVirtual reloj;
  reloj.autoAvance(true);  // the watch thread's pauses and the download's waits move time
  simulado::Bus bus(reloj);
  ColaSerial principal("principal");

  const usb::Buffer registros = {0x10, 0x20, 0x30, 0x40, 0x50, 0x03, 0x04};
  auto medidor = bus.conectar();
  medidor->comoMedidor("SIM-7", registros);
  // Every third serial-number command goes unanswered, so that attempt fails.
  const usb::Buffer serie = {'S', 'I', 'M', '-', '7', '\r'};
  medidor->responder(0x58, [serie](int vez) -> simulado::Respuesta {
    if (vez % 3 == 1) return simulado::silencio();
    return simulado::Respuesta{}.con(simulado::datos(serie));
  });

  auto testigo = std::make_shared<Testigo>();
  std::future<void> destruido = testigo->fin.get_future();
  auto rivivu = Rivivu::crear(Rivivu::Entorno{AccesoMedidor::sobre(bus, reloj), &reloj, &principal,
                                              [&, testigo = std::move(testigo)](const std::string& linea) {
                                                std::lock_guard lock(mutexLog);
                                                log.push_back(linea);
                                              }});
  std::weak_ptr<Rivivu> debil = rivivu;
  // Like the menu: on the main queue, re-read the state through the snapshot.
  rivivu->setAlCambiar([&, debil] {
    if (auto r = debil.lock()) {
      if (!coherente(r->resumen())) incoherente = true;
    }
    ++avisos;
  });
  rivivu->iniciar();

  std::atomic<bool> parar{false};
  // Unplugs the meter for 1 s of every 8 s of the clock (however fast the clock runs), with the
  // plug's moments falling wherever they fall, also in the middle of a download.
  std::thread enchufador([&] {
    auto hasta = [&](double t) {
      while (!parar && reloj.transcurrido() < t) std::this_thread::sleep_for(100us);
    };
    for (double t = 8.0; !parar; t += 8.0) {
      hasta(t);
      medidor->desconectar();
      hasta(t + 1.0);
      medidor->conectar();
    }
  });
  std::thread menu([&] {
    while (!parar) {
      if (!coherente(rivivu->resumen())) incoherente = true;
      std::this_thread::sleep_for(200us);
    }
  });
  std::vector<std::thread> pedidores;
  for (int h = 0; h < hilosPedidores; ++h) {
    pedidores.emplace_back([&, h] {
      const double esperas[] = {1.0, 3.0, 10.0, 40.0};
      for (int i = 0; i < pedidosPorHilo; ++i) {
        const int n = h * pedidosPorHilo + i;
        rivivu->pedir(esperas[(n + h) % 4], [&, n](Rivivu::Resultado resultado) {
          if (const auto* l = std::get_if<Lectura>(&resultado)) {
            if (l->serie == "SIM-7" && l->registros == registros) {
              ++lecturas;
            } else {
              ++otros;
            }
          } else if (std::get<Error>(resultado).dominio() == "rivivu") {
            ++vencidos;
          } else {
            ++otros;
          }
          ++respuestas[n];
          ++respondidos;
        });
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& hilo : pedidores) hilo.join();

  const auto limite = std::chrono::steady_clock::now() + 60s;
  while (respondidos.load() < total && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(1ms);
  parar = true;
  enchufador.join();
  menu.join();
  EXPECT_EQ(respondidos.load(), total);

  // The reader goes with this last reference; requests still waiting are answered then.
  rivivu.reset();
  ASSERT_EQ(destruido.wait_for(60s), std::future_status::ready);
  reloj.autoAvance(false);
  principal.sync([] {});

  for (int n = 0; n < total; ++n) EXPECT_EQ(respuestas[n].load(), 1) << "request " << n;
  EXPECT_EQ(otros.load(), 0);
  EXPECT_GT(lecturas.load(), 0);
  EXPECT_GT(vencidos.load(), 0);
  EXPECT_FALSE(incoherente);
  EXPECT_GT(avisos.load(), 0);

  std::lock_guard lock(mutexLog);
  auto hay = [&](const std::string& comienzo) {
    for (const auto& linea : log) {
      if (linea.rfind(comienzo, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(hay("apareció el medidor (conexión "));
  EXPECT_TRUE(hay("se desconectó el medidor"));
  EXPECT_TRUE(hay("intento fallido: "));
  EXPECT_TRUE(hay("lectura OK en "));
}

}  // namespace
}  // namespace rq
