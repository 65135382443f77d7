// The watch thread and the reader's end: the thread checks and pauses on the injected clock, and
// the reader may be destroyed on any thread without a hang or a race.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <string>

#include "banco.h"
#include "platform/senal.h"

namespace rq::prueba {
namespace {

using namespace std::chrono_literals;

// Raises its promise when destroyed: put into the reader's environment, it tells when the
// reader's destruction has gone through (the environment is the last part of it to go).
struct Testigo {
  std::promise<void> fin;
  ~Testigo() { fin.set_value(); }
};

struct Lector {
  std::shared_ptr<Rivivu> rivivu;
  std::future<void> destruido;
};

Lector lectorCon(Rivivu::Entorno entorno) {
  auto testigo = std::make_shared<Testigo>();
  std::future<void> destruido = testigo->fin.get_future();
  entorno.anotar = [testigo, anotar = std::move(entorno.anotar)](const std::string& linea) { anotar(linea); };
  return Lector{Rivivu::crear(std::move(entorno)), std::move(destruido)};
}

std::string nombreDelHilo() {
  char nombre[16] = {};
  pthread_getname_np(pthread_self(), nombre, sizeof nombre);
  return nombre;
}

TEST(Vida, ElHiloVigiaRevisaYPausaUnCuartoDeSegundo) {
  Banco banco;
  std::mutex mutex;
  std::vector<double> momentos;
  std::atomic<bool> nombreCorrecto{true};
  auto entorno = banco.entorno();
  entorno.medidor.buscar = [&]() -> std::unique_ptr<usb::Servicio> {
    if (nombreDelHilo() != "vigia-medidor") nombreCorrecto = false;
    std::lock_guard lock(mutex);
    momentos.push_back(banco.reloj.transcurrido());
    return nullptr;
  };
  // The watch thread moves the clock itself while it pauses.
  banco.reloj.autoAvance(true);
  Lector lector = lectorCon(std::move(entorno));
  lector.rivivu->iniciar();
  const auto limite = std::chrono::steady_clock::now() + 10s;
  auto cuantos = [&] {
    std::lock_guard lock(mutex);
    return momentos.size();
  };
  while (cuantos() < 8 && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(1ms);
  lector.rivivu.reset();
  ASSERT_EQ(lector.destruido.wait_for(10s), std::future_status::ready);
  banco.reloj.autoAvance(false);

  std::lock_guard lock(mutex);
  ASSERT_GE(momentos.size(), 8u);
  EXPECT_EQ(momentos[0], 0.0) << "the first check runs as soon as the thread starts";
  for (std::size_t i = 1; i < momentos.size(); ++i) EXPECT_DOUBLE_EQ(momentos[i] - momentos[i - 1], 0.25);
  EXPECT_TRUE(nombreCorrecto);
}

// A check that fails outside a download (the USB lookup throws) does not end the watch, and its
// failure is logged when it shows up: once while the same one lasts, anew after a good check or
// when it changes.
TEST(Vida, LosFallosDeUnaRevisionSeAnotanUnaVezCadaUno) {
  Banco banco;
  std::atomic<int> revisiones{0};
  auto entorno = banco.entorno();
  entorno.medidor.buscar = [&]() -> std::unique_ptr<usb::Servicio> {
    const int n = ++revisiones;
    if (n <= 5 || n == 7 || n == 8) throw Error("usb", -1, "LIBUSB_ERROR_IO");
    if (n == 9 || n == 10) throw std::runtime_error("sin memoria");
    if (n == 11) throw 42;
    return nullptr;
  };
  banco.reloj.autoAvance(true);
  Lector lector = lectorCon(std::move(entorno));
  lector.rivivu->iniciar();
  const auto limite = std::chrono::steady_clock::now() + 10s;
  while (revisiones.load() < 14 && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(1ms);
  lector.rivivu.reset();
  ASSERT_EQ(lector.destruido.wait_for(10s), std::future_status::ready);
  banco.reloj.autoAvance(false);
  EXPECT_GE(revisiones.load(), 14) << "the watch went on after the failures";
  EXPECT_EQ(banco.lineas(), (std::vector<std::string>{"no se pudo revisar el medidor: LIBUSB_ERROR_IO",
                                                      "no se pudo revisar el medidor: LIBUSB_ERROR_IO",
                                                      "no se pudo revisar el medidor: sin memoria",
                                                      "no se pudo revisar el medidor: error desconocido"}));
}

// A download blocks only the watch thread: meanwhile the state can be read and requests are
// taken in, and the download's success answers them.
TEST(Vida, DuranteLaDescargaElLectorSigueAtendiendo) {
  Banco banco;
  Senal enDescarga, terminar;
  auto entorno = banco.entorno();
  entorno.medidor.leer = [&](usb::Servicio&) {
    enDescarga.levantar();
    terminar.esperarPor(10s);
    return lecturaDe("LARGA", 4, banco.reloj.ahora());
  };
  banco.conectar(1);
  banco.reloj.autoAvance(true);
  Lector lector = lectorCon(std::move(entorno));
  lector.rivivu->iniciar();
  ASSERT_TRUE(enDescarga.esperarPor(10s));

  const auto r = lector.rivivu->resumen();
  EXPECT_EQ(r.estado, Rivivu::Estado::leyendo);
  EXPECT_TRUE(r.conectado);
  std::promise<std::string> respuesta;
  lector.rivivu->pedir(60, [&](Rivivu::Resultado resultado) {
    const auto* l = std::get_if<Lectura>(&resultado);
    respuesta.set_value(l ? l->serie : "error");
  });
  auto llega = respuesta.get_future();
  EXPECT_EQ(llega.wait_for(20ms), std::future_status::timeout);
  RivivuAMano::esperarCola(*lector.rivivu);  // the request has been taken in while the download still runs

  terminar.levantar();
  ASSERT_EQ(llega.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(llega.get(), "LARGA");
  lector.rivivu.reset();
  ASSERT_EQ(lector.destruido.wait_for(10s), std::future_status::ready);
  banco.reloj.autoAvance(false);
}

// Dropped from the test's thread while the watch thread pauses, with the clock standing still
// or moving on its own.
TEST(Vida, SeDestruyeMientrasElHiloPausa) {
  for (bool autoAvance : {false, true}) {
    SCOPED_TRACE(autoAvance ? "autoAvance" : "quieto");
    Banco banco;
    banco.reloj.autoAvance(autoAvance);
    banco.conectar(1);
    banco.leeBien();
    Lector lector = lectorCon(banco.entorno());
    lector.rivivu->iniciar();
    std::this_thread::sleep_for(20ms);
    std::weak_ptr<Rivivu> debil = lector.rivivu;
    lector.rivivu.reset();
    ASSERT_EQ(lector.destruido.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(debil.expired());
    banco.reloj.autoAvance(false);
  }
}

// The last reference drops on the watch thread, right after a check.
TEST(Vida, SeDestruyeEnElHiloVigia) {
  Banco banco;
  Senal enBuscar, soltado;
  auto entorno = banco.entorno();
  entorno.medidor.buscar = [&]() -> std::unique_ptr<usb::Servicio> {
    enBuscar.levantar();
    soltado.esperarPor(10s);
    return nullptr;
  };
  Lector lector = lectorCon(std::move(entorno));
  lector.rivivu->iniciar();
  ASSERT_TRUE(enBuscar.esperarPor(10s));
  lector.rivivu.reset();  // the watch thread holds the only reference now
  soltado.levantar();
  EXPECT_EQ(lector.destruido.wait_for(10s), std::future_status::ready);
}

// The last reference drops on the reader's own queue, when a request's task finishes.
TEST(Vida, SeDestruyeEnSuPropiaCola) {
  Banco banco;
  banco.conectar(1);
  banco.leeBien();
  std::atomic<int> revisiones{0};
  auto entorno = banco.entorno();
  entorno.medidor.buscar = [&, buscar = entorno.medidor.buscar] {
    ++revisiones;
    return buscar();
  };
  Lector lector = lectorCon(std::move(entorno));
  auto& r = lector.rivivu;
  RivivuAMano::revisar(*r);
  banco.pasar(1.5);
  RivivuAMano::revisar(*r);
  ASSERT_EQ(r->resumen().estado, Rivivu::Estado::listo);
  // The watch thread runs too (its first check, then a pause on the stopped clock), so the
  // destruction on the queue also has to end it.
  r->iniciar();
  const auto limite = std::chrono::steady_clock::now() + 10s;
  while (revisiones.load() < 3 && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(5ms);

  Senal respondiendo, soltado;
  r->pedir(30, [&](Rivivu::Resultado) {
    respondiendo.levantar();
    soltado.esperarPor(10s);
  });
  ASSERT_TRUE(respondiendo.esperarPor(10s));
  r.reset();  // the request's task holds the only reference now
  soltado.levantar();
  EXPECT_EQ(lector.destruido.wait_for(10s), std::future_status::ready);
}

// A waiting request's time-out holds nothing: the reader goes with its last reference, the
// request is answered then with the time-out error, once, and no timer is left in the clock.
TEST(Vida, UnPedidoEnEsperaNoLoMantieneVivoYSeRespondeAlIrse) {
  Banco banco;
  Lector lector = lectorCon(banco.entorno());
  std::atomic<int> respuestas{0};
  std::atomic<bool> vencido{false};
  lector.rivivu->pedir(120, [&](Rivivu::Resultado r) {
    vencido = std::holds_alternative<Error>(r);
    ++respuestas;
  });
  RivivuAMano::esperarCola(*lector.rivivu);
  EXPECT_EQ(banco.reloj.pendientes(), 1u);
  lector.rivivu.reset();
  ASSERT_EQ(lector.destruido.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(respuestas.load(), 1);
  EXPECT_TRUE(vencido.load());
  EXPECT_EQ(banco.reloj.pendientes(), 0u);
  banco.pasar(120);
  EXPECT_EQ(respuestas.load(), 1);
}

}  // namespace
}  // namespace rq::prueba
