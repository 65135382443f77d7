// The road of one read, from the page to the page: the service on port 0 over a real reader
// whose meter is scripted and whose clock is virtual, so waits are measured, never sat out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>
#include <thread>
#include <optional>

#include "apoyo.h"
#include "meter/lectura.h"
#include "meter/usb.h"
#include "platform/cola.h"
#include "platform/configuracion.h"
#include "platform/reloj.h"
#include "platform/texto.h"
#include "reader/rivivu.h"
#include "server/rutas.h"
#include "server/servicio.h"
#include "server/servidor.h"
#include "simulacion/reloj_virtual.h"
#include "simulacion/rivivu_a_mano.h"

namespace rq {
namespace {

using prueba::Cliente;
using prueba::conOrigen;
using prueba::cuerpoDe;
using prueba::pedirPorRed;

static_assert(Servidor::puerto == 47823);

class MedidorPrueba final : public usb::Servicio {
 public:
  explicit MedidorPrueba(std::uint64_t id) : id_(id) {}
  usb::Propiedad propiedad(std::string_view) override { return std::monostate{}; }
  std::uint64_t idConexion() override { return id_; }
  std::unique_ptr<usb::Interfaz> abrir() override { throw Error("usb", -1, "no se abre en las pruebas"); }

 private:
  std::uint64_t id_;
};

class Camino : public ::testing::Test {
 protected:
  void SetUp() override {
    AccesoMedidor acceso;
    acceso.buscar = [this]() -> std::unique_ptr<usb::Servicio> {
      if (!conexion) return nullptr;
      return std::make_unique<MedidorPrueba>(*conexion);
    };
    acceso.idConexion = [](usb::Servicio& s) { return s.idConexion(); };
    acceso.leer = [this](usb::Servicio&) {
      return Lectura{"QX-7", {0x10, 0x00, 0xFF, 0x03, 0x04}, reloj.ahora()};
    };
    rivivu = Rivivu::crear(Rivivu::Entorno{std::move(acceso), &reloj, &principal, nullptr});
    servidor = Servidor::crear(rivivu, "2.0.1", 0);
    servidor->iniciar();
    puerto = servidor->puertoLocal();
  }
  void TearDown() override {
    servidor.reset();
    // Let every pending time-out run, so nothing but this test holds the reader.
    reloj.avanzar(1e6);
    rivivu->resumen();
    principal.sync([] {});
    rivivu.reset();
  }

  // Waits (real time, bounded) until the reader has filed `n` waiting requests.
  bool pedidosEnEspera(std::size_t n) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reloj.pendientes() < n) {
      if (std::chrono::steady_clock::now() > limite) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::string pedidoLeer(std::optional<std::string> cuerpo) {
    std::string extra = "Content-Type: application/json\r\n";
    if (cuerpo) extra += "Content-Length: " + std::to_string(cuerpo->size()) + "\r\n";
    return conOrigen("POST /leer HTTP/1.1", "http://localhost:8765", extra) + cuerpo.value_or("");
  }

  RelojVirtual reloj;
  ColaSerial principal{"principal"};
  std::optional<std::uint64_t> conexion;
  std::shared_ptr<Rivivu> rivivu;
  std::shared_ptr<Servidor> servidor;
  std::uint16_t puerto = 0;
};

TEST_F(Camino, DelPreflightALaLectura) {
  const std::string pagina = "http://localhost:8765";
  const std::string preflight = pedirPorRed(puerto, conOrigen("OPTIONS /leer HTTP/1.1", pagina,
                                                              "Access-Control-Request-Method: POST\r\n"
                                                              "Access-Control-Request-Private-Network: true\r\n"));
  EXPECT_EQ(preflight.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u);
  EXPECT_NE(preflight.find("\r\nAccess-Control-Allow-Private-Network: true\r\n"), std::string::npos);

  const std::string antes = pedirPorRed(puerto, conOrigen("GET /estado HTTP/1.1", pagina));
  EXPECT_EQ(nlohmann::json::parse(cuerpoDe(antes)), (nlohmann::json{{"ok", true},
                                                                     {"version", "2.0.1"},
                                                                     {"estado", "esperando"},
                                                                     {"mensaje", "Esperando el medidor"},
                                                                     {"conectado", false},
                                                                     {"disponible", false},
                                                                     {"causa", "desenchufado"}}));

  Cliente pagina1(puerto);
  pagina1.enviar(pedidoLeer("{\"esperar\":30}"));
  ASSERT_TRUE(pedidosEnEspera(1));
  EXPECT_FALSE(pagina1.hayAlgo(20));

  // The meter arrives, settles for 1.5 s and is read; the waiting page gets the reading.
  conexion = 7;
  RivivuAMano::revisar(*rivivu);
  reloj.avanzar(1.5);
  const Instante leido = reloj.ahora();
  RivivuAMano::revisar(*rivivu);
  const std::string respuesta = pagina1.leerTodo();
  EXPECT_EQ(respuesta.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << respuesta;
  EXPECT_NE(respuesta.find("\r\nAccess-Control-Allow-Origin: http://localhost:8765\r\n"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(cuerpoDe(respuesta)), (nlohmann::json{{"ok", true},
                                                                         {"serie", "QX-7"},
                                                                         {"registros", {16, 0, 255, 3, 4}},
                                                                         {"leido", iso8601(leido)}}));
  EXPECT_TRUE(pagina1.cerradoPorServicio);

  const auto despues = nlohmann::json::parse(cuerpoDe(pedirPorRed(puerto, conOrigen("GET /estado HTTP/1.1", pagina))));
  EXPECT_EQ(despues["estado"], "esperando");
  EXPECT_EQ(despues["mensaje"], "Lectura entregada a la página");
  EXPECT_EQ(despues["conectado"], true);
}

TEST_F(Camino, LecturaGuardadaSeEntregaAlInstante) {
  conexion = 3;
  RivivuAMano::revisar(*rivivu);
  reloj.avanzar(1.5);
  RivivuAMano::revisar(*rivivu);
  const auto estado = nlohmann::json::parse(
      cuerpoDe(pedirPorRed(puerto, conOrigen("GET /estado HTTP/1.1", std::string(configuracion::pagina)))));
  EXPECT_EQ(estado["estado"], "listo");
  EXPECT_EQ(estado["disponible"], true);
  const auto lectura = nlohmann::json::parse(cuerpoDe(pedirPorRed(puerto, pedidoLeer(std::nullopt))));
  EXPECT_EQ(lectura["ok"], true);
  EXPECT_EQ(lectura["serie"], "QX-7");
}

// The reader as the routes see it, with the service's withdrawals held back until the test lets
// them through. A page that leaves is withdrawn as soon as the service sees it go; whether that
// reaches the reader before the reading or after is a race, so each run below picks the order.
class LectorRetenido final : public rutas::Lector {
 public:
  explicit LectorRetenido(std::shared_ptr<Rivivu> rivivu) : rivivu_(rivivu), real_(rutas::lectorDe(rivivu)) {}
  Rivivu::Resumen resumen() override { return real_->resumen(); }
  void devolver(std::shared_ptr<const Lectura> lectura) override { real_->devolver(std::move(lectura)); }
  Uuid pedir(double esperar, Rivivu::Oferta oferta) override {
    const Uuid id = real_->pedir(esperar, std::move(oferta));
    std::lock_guard lock(mutex_);
    ++pedidos_;
    cambio_.notify_all();
    return id;
  }
  void retirar(const Uuid& id) override {
    std::lock_guard lock(mutex_);
    retenidos_.push_back(id);
    ++vistos_;
    cambio_.notify_all();
  }
  // Waits (real time, bounded) until the service has filed `n` requests in all.
  bool esperarPedidos(int n) {
    std::unique_lock lock(mutex_);
    return cambio_.wait_for(lock, std::chrono::seconds(10), [&] { return pedidos_ >= n; });
  }
  // Waits (real time, bounded) until the service has withdrawn `n` requests in all.
  bool esperarRetiros(int n) {
    std::unique_lock lock(mutex_);
    return cambio_.wait_for(lock, std::chrono::seconds(10), [&] { return vistos_ >= n; });
  }
  // Hands the held withdrawals to the reader and waits until it has taken them in.
  void soltar() {
    std::vector<Uuid> ids;
    {
      std::lock_guard lock(mutex_);
      ids.swap(retenidos_);
    }
    for (const Uuid& id : ids) real_->retirar(id);
    RivivuAMano::esperarCola(*rivivu_);
  }

 private:
  std::shared_ptr<Rivivu> rivivu_;
  std::shared_ptr<rutas::Lector> real_;
  std::mutex mutex_;
  std::condition_variable cambio_;
  std::vector<Uuid> retenidos_;
  int pedidos_ = 0;
  int vistos_ = 0;
};

// The service lets the port go for another session: a page still waiting gets the time-out's
// answer at once instead of waiting on, a reading that comes afterwards stays stored for this
// user, and once the service listens again the next read gets it.
TEST_F(Camino, AlSoltarElPuertoLaPaginaQueEsperaRecibeSinMedidorYLaLecturaQueda) {
  Cliente espera(puerto);
  espera.enviar(pedidoLeer("{\"esperar\":30}"));
  ASSERT_TRUE(pedidosEnEspera(1));
  servidor->dejarDeEscuchar();
  const std::string respuesta = espera.leerTodo();
  EXPECT_EQ(respuesta.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << respuesta;
  const auto cuerpo = nlohmann::json::parse(cuerpoDe(respuesta));
  EXPECT_EQ(cuerpo["ok"], false);
  EXPECT_EQ(cuerpo["error"], "sin_medidor");
  EXPECT_EQ(servidor->puertoLocal(), 0);

  conexion = 5;
  RivivuAMano::revisar(*rivivu);
  reloj.avanzar(1.5);
  RivivuAMano::revisar(*rivivu);
  EXPECT_TRUE(rivivu->resumen().disponible);

  servidor->iniciar();
  puerto = servidor->puertoLocal();
  ASSERT_NE(puerto, 0);
  EXPECT_EQ(nlohmann::json::parse(cuerpoDe(pedirPorRed(puerto, pedidoLeer(std::nullopt))))["serie"], "QX-7");
}

// The listening socket changes hands between two services (another image of the agent, another
// session's agent) without ever being closed: a client that connects again and again all the
// while is never refused and always answered, first by the one, then by the other; the page
// waiting on the one that gives it up gets the time-out's answer, as when the port is let go.
TEST_F(Camino, ElSocketDeEscuchaPasaDeUnServidorAOtroSinRechazarANadie) {
#if defined(_WIN32)
  // The listening socket is handed over across the upgrade's exec on Linux and macOS. On Windows
  // the installer restarts the agent instead; and Asio's release of a socket from the completion
  // port, which Windows offers from 8.1 on, fails under Wine (operation_not_supported).
  GTEST_SKIP() << "no hand-over of the listening socket on Windows";
#endif
  Cliente espera(puerto);
  espera.enviar(pedidoLeer("{\"esperar\":30}"));
  ASSERT_TRUE(pedidosEnEspera(1));

  std::atomic<bool> seguir{true};
  std::mutex mutex;
  std::vector<std::string> versiones;  // of every answer, in order; "" for a refusal or no answer
  std::thread cliente([&] {
    while (seguir) {
      Cliente c;
      std::string version;
      if (c.conectar(puerto) && c.enviar(conOrigen("GET /estado HTTP/1.1", "http://localhost:8765"))) {
        const std::string cuerpo = cuerpoDe(c.leerTodo());
        if (!cuerpo.empty()) version = nlohmann::json::parse(cuerpo).value("version", "");
      }
      std::lock_guard lock(mutex);
      versiones.push_back(version);
    }
  });
  auto respondidas = [&](const std::string& version) {
    std::lock_guard lock(mutex);
    return std::count(versiones.begin(), versiones.end(), version);
  };
  auto esperarRespuestas = [&](const std::string& version) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (respondidas(version) < 20 && std::chrono::steady_clock::now() < limite) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };

  esperarRespuestas("2.0.1");
  const std::optional<sockets::Nativo> escucha = servidor->cederEscucha();
  ASSERT_TRUE(escucha.has_value());
  EXPECT_EQ(servidor->puertoLocal(), 0);
  auto siguiente = Servidor::crear(rivivu, "2.0.2", 0);
  siguiente->iniciarCon(*escucha);
  EXPECT_EQ(siguiente->puertoLocal(), puerto);
  esperarRespuestas("2.0.2");
  seguir = false;
  cliente.join();

  EXPECT_EQ(respondidas(""), 0) << "a connection was refused or left unanswered";
  EXPECT_GE(respondidas("2.0.2"), 20);
  {
    std::lock_guard lock(mutex);
    const auto primeraNueva = std::find(versiones.begin(), versiones.end(), "2.0.2");
    EXPECT_EQ(std::find(primeraNueva, versiones.end(), "2.0.1"), versiones.end()) << "the first one served again";
  }
  EXPECT_EQ(nlohmann::json::parse(cuerpoDe(espera.leerTodo()))["error"], "sin_medidor");
  EXPECT_FALSE(servidor->cederEscucha().has_value()) << "given up already";
  siguiente.reset();
}

// A page that leaves does not take the reading with it: a waiting read whose peer finishes or
// resets is withdrawn, the reading is kept as if nobody had been waiting, and the next read
// gets it at once. With one waiter gone and one staying, the one that stays gets it. Each run
// takes both roads: the withdrawal reaches the reader before the reading, or the reading comes
// first and its offer finds the peer gone.
TEST_F(Camino, LaPaginaQueSeVaNoSeLlevaLaLectura) {
  const std::string pagina = "http://localhost:8765";
  auto lector = std::make_shared<LectorRetenido>(rivivu);
  auto servicio = ServicioHttp::crear(lector, "2.0.1", 0);
  servicio->iniciar();
  const std::uint16_t p = servicio->puertoLocal();
  auto estado = [&] { return nlohmann::json::parse(cuerpoDe(pedirPorRed(p, conOrigen("GET /estado HTTP/1.1", pagina)))); };
  auto leerMedidor = [&](std::uint64_t id) {
    conexion = id;
    RivivuAMano::revisar(*rivivu);
    reloj.avanzar(1.5);
    RivivuAMano::revisar(*rivivu);
  };
  std::uint64_t id = 10;
  int pedidos = 0;
  int retiros = 0;
  for (const bool retiroPrimero : {true, false}) {
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(std::string(reset ? "RST" : "FIN") + (retiroPrimero ? ", retiro primero" : ", lectura primero"));
      {
        Cliente seVa(p);
        seVa.enviar(pedidoLeer("{\"esperar\":30}"));
        ASSERT_TRUE(lector->esperarPedidos(++pedidos));
        if (reset) {
          seVa.abortar();
        } else {
          seVa.terminarEnvio();
          EXPECT_EQ(seVa.leerTodo(), "");
        }
      }
      ASSERT_TRUE(lector->esperarRetiros(++retiros));
      if (retiroPrimero) lector->soltar();
      leerMedidor(++id);
      lector->soltar();
      const auto despues = estado();
      EXPECT_EQ(despues["estado"], "listo");
      EXPECT_EQ(despues["disponible"], true);
      const auto lectura = nlohmann::json::parse(cuerpoDe(pedirPorRed(p, pedidoLeer("{\"esperar\":30}"))));
      EXPECT_EQ(lectura["serie"], "QX-7") << "the next page gets the reading at once";
      ++pedidos;  // that read was filed too
      EXPECT_EQ(estado()["mensaje"], "Lectura entregada a la página");
      reloj.avanzar(30);  // nothing is left of the withdrawn request
    }

    SCOPED_TRACE(retiroPrimero ? "uno se va, retiro primero" : "uno se va, lectura primero");
    Cliente seVa(p);
    Cliente sigue(p);
    seVa.enviar(pedidoLeer("{\"esperar\":30}"));
    sigue.enviar(pedidoLeer("{\"esperar\":30}"));
    pedidos += 2;
    ASSERT_TRUE(lector->esperarPedidos(pedidos));
    seVa.abortar();
    ASSERT_TRUE(lector->esperarRetiros(++retiros));
    if (retiroPrimero) lector->soltar();
    leerMedidor(++id);
    lector->soltar();
    EXPECT_EQ(nlohmann::json::parse(cuerpoDe(sigue.leerTodo()))["serie"], "QX-7");
    const auto despues = estado();
    EXPECT_EQ(despues["disponible"], false);
    EXPECT_EQ(despues["mensaje"], "Lectura entregada a la página");
    reloj.avanzar(30);
  }
  servicio.reset();
}

// A page whose answer could not be sent after it took the reading does not use it up: the reader
// puts the reading back, says so in the log, and the next page gets it. Driven through the
// routes over the real reader, with a connection whose send fails on demand.
TEST_F(Camino, UnEnvioQueFallaDevuelveLaLectura) {
  std::mutex mutex;
  std::vector<std::string> log;
  AccesoMedidor acceso;
  acceso.buscar = [] { return std::make_unique<MedidorPrueba>(5); };
  acceso.idConexion = [](usb::Servicio& s) { return s.idConexion(); };
  acceso.leer = [this](usb::Servicio&) { return Lectura{"QX-9", {0x01, 0x03, 0x04}, reloj.ahora()}; };
  auto lector = Rivivu::crear(Rivivu::Entorno{std::move(acceso), &reloj, &principal, [&](const std::string& l) {
                                                std::lock_guard lock(mutex);
                                                log.push_back(l);
                                              }});
  rutas::Entorno entorno{rutas::lectorDe(lector), "2.0.1"};
  const http::Peticion leer{"POST /leer HTTP/1.1\r\nOrigin: http://localhost:8765", "{\"esperar\":30}"};

  auto fallida = std::make_shared<prueba::ParFalso>();
  rutas::procesar(leer, entorno, fallida);
  RivivuAMano::esperarCola(*lector);
  RivivuAMano::revisar(*lector);
  reloj.avanzar(1.5);
  RivivuAMano::revisar(*lector);
  ASSERT_EQ(fallida->respuestas.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(cuerpoDe(fallida->respuestas[0]))["serie"], "QX-9");
  EXPECT_FALSE(lector->resumen().disponible);

  fallida->fallarEnvio();
  RivivuAMano::esperarCola(*lector);
  const auto r = lector->resumen();
  EXPECT_EQ(r.estado, Rivivu::Estado::listo);
  EXPECT_TRUE(r.disponible);
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(log.begin(), log.end(), "no se pudo enviar la lectura a la página; queda guardada"), log.end());
  }
  auto siguiente = std::make_shared<prueba::ParFalso>();
  rutas::procesar(leer, entorno, siguiente);
  RivivuAMano::esperarCola(*lector);
  ASSERT_EQ(siguiente->respuestas.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(cuerpoDe(siguiente->respuestas[0]))["serie"], "QX-9");
  principal.sync([] {});
}

// The wait a request gets, measured on the virtual clock: no answer just before it runs out,
// "sin_medidor" right after.
TEST_F(Camino, EsperaAcotadaYPorDefecto) {
  struct Caso {
    std::optional<std::string> cuerpo;
    double segundos;
  };
  const std::vector<Caso> casos{
      {"{\"esperar\":0}", 1.0},  {"{\"esperar\":2.5}", 2.5}, {"{\"esperar\":500}", 120.0},
      {"{\"esperar\":\"30\"}", 60.0}, {std::nullopt, 60.0},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.cuerpo.value_or("(sin cuerpo)"));
    Cliente pagina(puerto);
    pagina.enviar(pedidoLeer(c.cuerpo));
    ASSERT_TRUE(pedidosEnEspera(1));
    reloj.avanzar(c.segundos - 0.01);
    EXPECT_FALSE(pagina.hayAlgo(30)) << "answered before the wait ran out";
    reloj.avanzar(0.01);
    const std::string r = pagina.leerTodo();
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
    EXPECT_EQ(nlohmann::json::parse(cuerpoDe(r)),
              (nlohmann::json{{"ok", false}, {"error", "sin_medidor"}, {"causa", "desenchufado"}}));
    EXPECT_EQ(reloj.pendientes(), 0u);
  }
}

}  // namespace
}  // namespace rq
