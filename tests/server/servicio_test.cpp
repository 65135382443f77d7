// The service over real sockets on port 0, with a stand-in reader: what a browser sees, and
// what no peer can do to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>

#include "apoyo.h"
#include "otro_usuario.h"
#include "platform/error.h"
#include "server/red.h"
#include "server/servicio.h"
#include "simulacion/reloj_virtual.h"

namespace rq {
namespace {

using prueba::Cliente;
using prueba::conOrigen;
using prueba::cuerpoDe;
using prueba::pedirPorRed;

const std::string desarrollo = "http://localhost:8765";

class Servicio : public ::testing::Test {
 protected:
  void SetUp() override {
    // A SIGPIPE would end the test process: the service must never raise one.
    std::signal(SIGPIPE, SIG_DFL);
    servicio->iniciar();
    puerto = servicio->puertoLocal();
    ASSERT_NE(puerto, 0);
  }

  // The service's sockets that are connections (not the listener), from /proc/self/fd.
  int conexionesDelServicio() {
    int n = 0;
    for (const auto& entrada : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entrada.path().filename().string());
      sockaddr_in local{};
      socklen_t largo = sizeof local;
      int escucha = 0;
      socklen_t l = sizeof escucha;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &largo) == 0 && local.sin_family == AF_INET &&
          ntohs(local.sin_port) == puerto && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &escucha, &l) == 0 &&
          !escucha) {
        ++n;
      }
    }
    return n;
  }
  // Waits (real time, bounded) until the service holds `n` connections and has taken them in
  // (their time limits run): a socket is counted once accepted, but the listener checks the
  // peers of one turn together before it hands any of them over. The answer to a later request
  // comes from the same queue after that hand-over.
  bool conexionesLlegan(int n) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (conexionesDelServicio() != n) {
      if (std::chrono::steady_clock::now() > limite) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pedirPorRed(puerto, conOrigen("OPTIONS /leer HTTP/1.1", desarrollo)).rfind("HTTP/1.1 204", 0) == 0 &&
           conexionesDelServicio() == n;
  }
  // Waits (real time, bounded) until the service has armed its time limit.
  bool limiteArmado() {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reloj.pendientes() == 0) {
      if (std::chrono::steady_clock::now() > limite) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The time limit on receiving a request runs on this clock, which only the test moves.
  RelojVirtual reloj;
  prueba::Anotaciones registro;
  std::shared_ptr<prueba::LectorFalso> lector = std::make_shared<prueba::LectorFalso>();
  std::shared_ptr<ServicioHttp> servicio = ServicioHttp::crear(
      lector, "1.0.0", 0,
      {.nombreCola = "servidor", .limitePeticion = 10.0, .reloj = &reloj, .anotar = registro.anotar()});
  std::uint16_t puerto = 0;
};

TEST_F(Servicio, PreflightYEstado) {
  Cliente c(puerto);
  c.enviar(conOrigen("OPTIONS /leer HTTP/1.1", desarrollo, "Access-Control-Request-Private-Network: true\r\n"));
  EXPECT_EQ(c.leerTodo(),
            "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: http://localhost:8765\r\n"
            "Vary: Origin\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Allow-Private-Network: true\r\n"
            "Access-Control-Max-Age: 600\r\n\r\n");
  EXPECT_TRUE(c.cerradoPorServicio);

  const std::string estado = pedirPorRed(puerto, conOrigen("GET /estado HTTP/1.1", desarrollo));
  EXPECT_EQ(estado.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << estado;
  EXPECT_NE(estado.find("\r\nAccess-Control-Allow-Origin: http://localhost:8765\r\nVary: Origin\r\n"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(cuerpoDe(estado)), (nlohmann::json{{"ok", true},
                                                                      {"version", "1.0.0"},
                                                                      {"estado", "listo"},
                                                                      {"mensaje", "Lectura lista · medidor ABC"},
                                                                      {"conectado", true},
                                                                      {"disponible", true},
                                                                      {"causa", "lista"}}));
  // The snapshot never waits for the reader's queue, so the service's queue takes it itself.
  EXPECT_EQ(lector->hilo(), "servidor");

  const std::string rechazo = pedirPorRed(puerto, "GET /estado HTTP/1.1\r\n\r\n");
  EXPECT_EQ(rechazo.rfind("HTTP/1.1 403 Error\r\n", 0), 0u);
  EXPECT_EQ(rechazo.find("Access-Control-Allow-Origin"), std::string::npos);
  EXPECT_EQ(lector->resumenesHechos(), 1);
}

TEST_F(Servicio, PeticionEnVariasRecepciones) {
  Cliente c(puerto);
  const std::string p =
      conOrigen("POST /leer HTTP/1.1", desarrollo, "Content-Type: application/json\r\nContent-Length: 15\r\n") +
      "{\"esperar\":2.5}";
  for (std::size_t i = 0; i < p.size(); i += 7) {
    c.enviar(p.substr(i, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(lector->esperarPedidos(1));
  EXPECT_DOUBLE_EQ(lector->espera(0), 2.5);
  EXPECT_EQ(lector->hiloDePedir(), "servidor") << "routing runs on the service's queue";
  EXPECT_FALSE(c.hayAlgo(50)) << "the connection waits for the reader";
  lector->completar(0, Lectura{"XY", {3, 4}, RelojVirtual::instanteInicial()});
  const std::string r = c.leerTodo();
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_EQ(nlohmann::json::parse(cuerpoDe(r)), (nlohmann::json{{"ok", true},
                                                                 {"serie", "XY"},
                                                                 {"registros", {3, 4}},
                                                                 {"leido", "2026-03-02T12:00:00Z"}}));
  EXPECT_TRUE(c.cerradoPorServicio);
}

TEST_F(Servicio, CerradaSinRespuesta) {
  {
    SCOPED_TRACE("the peer finishes before the header block");
    Cliente c(puerto);
    c.enviar("GET /estado HTTP/1.1\r\nOrigin: http://localhost:8765\r\n");
    c.terminarEnvio();
    EXPECT_EQ(c.leerTodo(), "");
    EXPECT_TRUE(c.cerradoPorServicio);
  }
  {
    SCOPED_TRACE("more than 65536 bytes without a terminator");
    Cliente c(puerto);
    c.enviar(std::string(70000, 'a'));
    EXPECT_EQ(c.leerTodo(), "");
    EXPECT_TRUE(c.cerradoPorServicio);
  }
  {
    SCOPED_TRACE("bare LF line ends");
    Cliente c(puerto);
    c.enviar("GET /estado HTTP/1.1\nOrigin: http://localhost:8765\n\n");
    EXPECT_FALSE(c.hayAlgo(50));
    c.terminarEnvio();
    EXPECT_EQ(c.leerTodo(), "");
  }
  // None of this disturbed the service.
  EXPECT_EQ(pedirPorRed(puerto, conOrigen("GET /nada HTTP/1.1", desarrollo)).rfind("HTTP/1.1 404 Error\r\n", 0), 0u);
}

// What escapes the routing (here the reader's snapshot throws) ends neither the thread nor the
// agent: that connection is closed without an answer, the log says what happened and where, and
// the next request is served.
TEST_F(Servicio, LoQueEscapaDeUnaPeticionSeAnotaYElServicioSigue) {
  lector->fallarResumen = true;
  Cliente c(puerto);
  c.enviar(conOrigen("GET /estado HTTP/1.1", desarrollo));
  EXPECT_EQ(c.leerTodo(), "");
  EXPECT_TRUE(c.cerradoPorServicio);
  EXPECT_EQ(registro.lineas(),
            std::vector<std::string>{"error no atendido en servidor (recepción): el lector falló"});
  EXPECT_EQ(pedirPorRed(puerto, conOrigen("OPTIONS /leer HTTP/1.1", desarrollo)).rfind("HTTP/1.1 204", 0), 0u);
}

// Another local user's program is closed without an answer before anything is read from it: the
// reader is never asked (the reading stays for this user), and the log says so once however
// often that user tries. The same request from this user is served.
TEST_F(Servicio, SoloSirveALosProgramasDeEsteUsuario) {
  if (!prueba::puedeSerOtroUsuario()) GTEST_SKIP() << "needs root and setpriv to run a program as another user";
  const std::string peticion = conOrigen("POST /leer HTTP/1.1", desarrollo);
  std::string crudo;  // the request as a Python bytes literal
  for (char ch : peticion) crudo += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
  for (int intento = 0; intento < 2; ++intento) {
    prueba::ProgramaAjeno ajeno("import socket\n"
                                "s = socket.create_connection((\"127.0.0.1\", " +
                                std::to_string(puerto) +
                                "))\n"
                                "try:\n"
                                "    s.sendall(b\"" +
                                crudo +
                                "\")\n"
                                "    print(len(s.recv(65536)), flush=True)\n"
                                "except OSError:\n"
                                "    print(\"reset\", flush=True)\n");
    const std::string respuesta = ajeno.linea();
    EXPECT_TRUE(respuesta == "0" || respuesta == "reset") << "answered " << respuesta << " bytes";
  }
  EXPECT_EQ(lector->pedidosHechos(), 0u);
  EXPECT_EQ(lector->resumenesHechos(), 0);
  EXPECT_EQ(registro.lineas(),
            std::vector<std::string>{"se cerró sin respuesta una conexión de otro usuario (uid 4242)"});

  Cliente propio(puerto);
  propio.enviar(peticion);
  ASSERT_TRUE(lector->esperarPedidos(1));
  lector->completar(0, Lectura{"XY", {3, 4}, RelojVirtual::instanteInicial()});
  EXPECT_EQ(propio.leerTodo().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(Servicio, UnaPeticionPorConexion) {
  Cliente c(puerto);
  const std::string una = conOrigen("GET /estado HTTP/1.1", desarrollo);
  c.enviar(una + una);
  const std::string r = c.leerTodo();
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_EQ(r.find("HTTP/1.1", 1), std::string::npos) << "the second request is never read";
  EXPECT_TRUE(c.cerradoPorServicio);
}

TEST_F(Servicio, ConexionesIntercaladas) {
  // An idle connection and a half-sent request hold nothing up.
  Cliente ocioso(puerto);
  Cliente mitad(puerto);
  mitad.enviar("GET /estado HTTP/1.1\r\nOri");
  std::vector<std::future<std::string>> respuestas;
  for (int i = 0; i < 20; ++i) {
    respuestas.push_back(std::async(std::launch::async, [this] {
      return pedirPorRed(puerto, conOrigen("GET /estado HTTP/1.1", desarrollo));
    }));
  }
  for (auto& r : respuestas) EXPECT_EQ(r.get().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  mitad.enviar("gin: http://localhost:8765\r\n\r\n");
  EXPECT_EQ(mitad.leerTodo().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_FALSE(ocioso.hayAlgo(0));
}

// A peer that sends its request one byte per write, as slowly as the loopback lets it, is
// served: the receive path keeps one stack depth however many receives the bytes take (the
// AddressSanitizer build would report the overflow), and the bytes cost linear work.
TEST_F(Servicio, PeticionDeSesentaYCincoMilEscriturasDeUnByte) {
  Cliente c(puerto);
  asio::error_code error;
  c.socket().set_option(asio::ip::tcp::no_delay(true), error);
  ASSERT_FALSE(error) << error.message();
  const std::string inicio = "GET /estado HTTP/1.1\r\nOrigin: http://localhost:8765\r\nX-Relleno: ";
  std::string pedido = inicio + std::string(65000 - inicio.size(), 'a');
  for (char b : pedido) ASSERT_TRUE(c.enviar(std::string_view(&b, 1)));
  c.enviar("\r\n\r\n");
  const std::string r = c.leerTodo(60);
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.substr(0, 200);
}

// A read whose page goes while it waits (its tab closed: FIN; or the connection reset: RST) is
// withdrawn from the reader at once and its descriptor is freed.
TEST_F(Servicio, LaLecturaCuyoParSeVaSeRetira) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "RST" : "FIN");
    lector->olvidar();
    Cliente c(puerto);
    c.enviar(conOrigen("POST /leer HTTP/1.1", desarrollo));
    ASSERT_TRUE(lector->esperarPedidos(1));
    ASSERT_EQ(conexionesDelServicio(), 1);
    if (reset) {
      c.abortar();
    } else {
      c.terminarEnvio();
      EXPECT_EQ(c.leerTodo(), "") << "closed without an answer";
    }
    EXPECT_TRUE(lector->esperarRetiro(0));
    EXPECT_TRUE(conexionesLlegan(0));
    EXPECT_FALSE(lector->completar(0, Lectura{"XY", {3, 4}, RelojVirtual::instanteInicial()}))
        << "the reading is refused, so it is not consumed";
  }
  // More bytes after a complete request are no leaving: the read goes on waiting.
  lector->olvidar();
  Cliente sigue(puerto);
  sigue.enviar(conOrigen("POST /leer HTTP/1.1", desarrollo) + "basura tras el pedido");
  ASSERT_TRUE(lector->esperarPedidos(1));
  sigue.enviar("más basura");
  EXPECT_FALSE(sigue.hayAlgo(50));
  EXPECT_EQ(lector->retiros(), 2u);
  EXPECT_TRUE(lector->completar(0, Rivivu::errorSinMedidor()));
  EXPECT_EQ(nlohmann::json::parse(cuerpoDe(sigue.leerTodo()))["error"], "sin_medidor");
}

// A peer that does not deliver its whole request within the limit is closed without an answer;
// a read that is waiting for its reading has delivered its request and is not affected.
TEST_F(Servicio, LimiteParaRecibirLaPeticion) {
  Cliente lecturaEnEspera(puerto);
  lecturaEnEspera.enviar(conOrigen("POST /leer HTTP/1.1", desarrollo));
  ASSERT_TRUE(lector->esperarPedidos(1));
  ASSERT_TRUE(limiteArmado());
  Cliente ocioso(puerto);
  Cliente sinTerminador(puerto);
  sinTerminador.enviar("GET /estado HTTP/1.1\r\nOrigin: http://localhost:8765\r\n");
  Cliente cuerpoCorto(puerto);
  cuerpoCorto.enviar(conOrigen("POST /leer HTTP/1.1", desarrollo, "Content-Length: 20\r\n") + "{\"esp");
  ASSERT_TRUE(conexionesLlegan(4));

  reloj.avanzar(9.99);
  EXPECT_FALSE(sinTerminador.hayAlgo(50)) << "closed before its time";
  reloj.avanzar(0.01);  // ten seconds after the first of them came: every one of them is late
  for (Cliente* c : {&ocioso, &sinTerminador, &cuerpoCorto}) {
    EXPECT_EQ(c->leerTodo(), "");
    EXPECT_TRUE(c->cerradoPorServicio);
  }
  EXPECT_TRUE(conexionesLlegan(1));

  // A connection that came later gets its own ten seconds.
  reloj.avanzar(5);
  Cliente tarde(puerto);
  tarde.enviar("GET /estado HTTP/1.1\r\n");
  ASSERT_TRUE(conexionesLlegan(2));
  reloj.avanzar(9.9);
  EXPECT_FALSE(tarde.hayAlgo(50));
  tarde.enviar("Origin: http://localhost:8765\r\n\r\n");
  EXPECT_EQ(tarde.leerTodo().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  reloj.avanzar(200);
  EXPECT_FALSE(lecturaEnEspera.hayAlgo(50));
  EXPECT_TRUE(lector->completar(0, Rivivu::errorSinMedidor()));
  EXPECT_EQ(lecturaEnEspera.leerTodo().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(Servicio, ElParQueSeVaNoTumbaAlServicio) {
  Cliente c(puerto);
  c.enviar(conOrigen("POST /leer HTTP/1.1", desarrollo));
  ASSERT_TRUE(lector->esperarPedidos(1));
  c.abortar();
  // The service sees the reset and withdraws the request; an answer that comes all the same
  // (this reader offers it regardless) is refused, and the service goes on.
  ASSERT_TRUE(lector->esperarRetiro(0));
  EXPECT_FALSE(lector->completar(0, Rivivu::errorSinMedidor()));
  EXPECT_EQ(pedirPorRed(puerto, conOrigen("GET /estado HTTP/1.1", desarrollo)).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(Servicio, LaRespuestaTrasDescartarElServicioNoHaceNada) {
  Cliente c(puerto);
  c.enviar(conOrigen("POST /leer HTTP/1.1", desarrollo));
  ASSERT_TRUE(lector->esperarPedidos(1));
  servicio.reset();
  // Discarding the service closes its connections without an answer.
  EXPECT_EQ(c.leerTodo(), "");
  EXPECT_TRUE(c.cerradoPorServicio);
  // The reader answers late: nothing is sent, and the connection goes with the completion.
  lector->completar(0, Rivivu::errorSinMedidor());
  Cliente otro;
  EXPECT_FALSE(otro.conectar(puerto)) << "the listener is closed";
}

TEST_F(Servicio, SoloEnLoopback) {
  // /proc/net/tcp lists listening sockets (state 0A) as hex address:port.
  std::ifstream tabla("/proc/net/tcp");
  ASSERT_TRUE(tabla);
  std::string linea;
  std::getline(tabla, linea);
  char buscado[8];
  std::snprintf(buscado, sizeof buscado, "%04X", puerto);
  int encontrados = 0;
  while (std::getline(tabla, linea)) {
    std::istringstream campos(linea);
    std::string sl, local, remoto, estado;
    campos >> sl >> local >> remoto >> estado;
    if (estado != "0A" || local.substr(local.find(':') + 1) != buscado) continue;
    ++encontrados;
    EXPECT_EQ(local.substr(0, local.find(':')), "0100007F");
  }
  EXPECT_EQ(encontrados, 1);
}

// The agent starts other programs (the browser, through the menu): none of them may inherit the
// listener, or it would keep port 47823 taken after the agent has quit and the next start would
// fail. Every socket of the service is closed on exec.
TEST_F(Servicio, LosProgramasQueArrancaNoHeredanSusSockets) {
  Cliente c(puerto);
  c.enviar(conOrigen("POST /leer HTTP/1.1", desarrollo));
  ASSERT_TRUE(lector->esperarPedidos(1));  // accepted, and held open while the reader waits
  int delServicio = 0;
  for (const auto& entrada : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entrada.path().filename().string());
    sockaddr_in local{};
    socklen_t largo = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &largo) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != puerto) {
      continue;  // not a socket, or the client's end
    }
    ++delServicio;
    int escucha = 0;
    socklen_t l = sizeof escucha;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &escucha, &l);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << (escucha ? "the listener" : "an accepted connection");
  }
  EXPECT_EQ(delServicio, 2);  // the listener and the one connection
  lector->completar(0, Rivivu::errorSinMedidor());
}

TEST(ServicioPuerto, ReusaLaDireccionYFallaSiEstaTomada) {
  auto lector = std::make_shared<prueba::LectorFalso>();
  // A port below the ephemeral range, so that no outgoing connection of another process takes
  // it over between the two binds.
  std::shared_ptr<ServicioHttp> primero;
  std::uint16_t puerto = 0;
  for (int intento = 0; intento < 200 && puerto == 0; ++intento) {
    const auto candidato = static_cast<std::uint16_t>(20000 + (std::random_device{}() % 10000));
    primero = ServicioHttp::crear(lector, "1", candidato);
    try {
      primero->iniciar();
      puerto = candidato;
    } catch (const Error&) {
    }
  }
  ASSERT_NE(puerto, 0);
  ASSERT_EQ(primero->puertoLocal(), puerto);
  // The service closes first, so its side of the connection lingers in TIME_WAIT.
  ASSERT_EQ(pedirPorRed(puerto, "OPTIONS / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 204", 0), 0u);

  auto segundo = ServicioHttp::crear(lector, "1", puerto);
  try {
    segundo->iniciar();
    FAIL() << "the port is taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.dominio(), "red");
    EXPECT_NE(e.descripcion().find(std::to_string(puerto)), std::string::npos) << e.descripcion();
  }
  EXPECT_EQ(segundo->puertoLocal(), 0);

  primero.reset();
  // The service's side of that connection stays in TIME_WAIT for a minute; without address
  // reuse no bind would succeed meanwhile. (This kernel now and then refuses the very first
  // bind right after the close, so a few tries are allowed.)
  std::shared_ptr<ServicioHttp> tercero;
  for (int intento = 0; intento < 50; ++intento) {
    tercero = ServicioHttp::crear(lector, "1", puerto);
    try {
      tercero->iniciar();
      break;
    } catch (const Error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(tercero->puertoLocal(), puerto) << "bound again while the old connection lingers";
}

// Without descriptors the accept loop pauses and picks the waiting connections up once
// descriptors are free again.
TEST_F(Servicio, SinDescriptoresSigueAceptando) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer opens a pipe to probe memory in its vptr checks; with no
  // descriptor left it reports a false type error. The plain and ThreadSanitizer builds run this.
  GTEST_SKIP() << "the sanitizer runtime itself needs file descriptors";
#endif
  // An earlier test's service whose last reference dropped on its own thread shuts down from
  // there, a moment later: its descriptors would come free in the middle of this test. Wait
  // until this service's thread is the only one of its name (its event machinery goes with it).
  const auto hilosServidor = [] {
    int n = 0;
    for (const auto& hilo : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream nombre(hilo.path() / "comm");
      std::string s;
      if (std::getline(nombre, s) && s == "servidor") ++n;
    }
    return n;
  };
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (hilosServidor() != 1 && std::chrono::steady_clock::now() < limite) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(hilosServidor(), 1);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  int abiertos = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++abiertos;
  rlimit bajo = original;
  bajo.rlim_cur = static_cast<rlim_t>(abiertos + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &bajo), 0);

  std::vector<std::unique_ptr<Cliente>> clientes;
  for (int i = 0; i < 3; ++i) clientes.push_back(std::make_unique<Cliente>());
  std::vector<int> relleno;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    relleno.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  for (auto& c : clientes) {
    ASSERT_TRUE(c->conectar(puerto));  // completed by the kernel, waiting in the backlog
    c->enviar(conOrigen("GET /estado HTTP/1.1", desarrollo));
  }
  EXPECT_FALSE(clientes[0]->hayAlgo(200)) << "nothing can be accepted meanwhile";
  for (int fd : relleno) ::close(fd);
  for (auto& c : clientes) EXPECT_EQ(c->leerTodo().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  EXPECT_EQ(pedirPorRed(puerto, conOrigen("GET /estado HTTP/1.1", desarrollo)).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// The service holds at most its cap of connections open. A peer that comes at the cap makes the
// one that has been receiving its request the longest close without an answer, so slow senders
// cannot keep the page out; when every open one has delivered its request (reads waiting for
// their reading), the peer waits unaccepted, not refused, until one closes.
TEST(ServicioCupo, ElTopeDesalojaAlMasLentoOEsperaAQueSeCierreUna) {
  auto lector = std::make_shared<prueba::LectorFalso>();
  OpcionesServicio opciones;
  opciones.maxConexiones = 2;
  auto servicio = ServicioHttp::crear(lector, "1", 0, opciones);
  servicio->iniciar();
  const std::uint16_t puerto = servicio->puertoLocal();
  const std::string estado = conOrigen("GET /estado HTTP/1.1", desarrollo);
  {
    SCOPED_TRACE("two slow senders");
    Cliente viejo(puerto);
    viejo.enviar("GET /estado HTTP/1.1\r\nOri");
    ASSERT_FALSE(viejo.hayAlgo(50));  // accepted and receiving
    Cliente joven(puerto);
    joven.enviar("GET /est");
    ASSERT_FALSE(joven.hayAlgo(50));
    EXPECT_EQ(pedirPorRed(puerto, estado).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "served at once";
    EXPECT_EQ(viejo.leerTodo(), "");
    EXPECT_TRUE(viejo.cerradoPorServicio) << "the oldest made room";
    EXPECT_FALSE(joven.hayAlgo(0)) << "the younger one is still being received";
  }
  {
    SCOPED_TRACE("two reads waiting for their reading");
    Cliente primera(puerto);
    primera.enviar(conOrigen("POST /leer HTTP/1.1", desarrollo));
    Cliente segunda(puerto);
    segunda.enviar(conOrigen("POST /leer HTTP/1.1", desarrollo));
    ASSERT_TRUE(lector->esperarPedidos(2));
    Cliente tercero(puerto);  // connected by the system, waiting in the backlog
    tercero.enviar(estado);
    EXPECT_FALSE(tercero.hayAlgo(200)) << "served beyond the cap";
    lector->completar(0, Rivivu::errorSinMedidor());
    EXPECT_EQ(primera.leerTodo().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(tercero.leerTodo().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "a close made room";
    EXPECT_FALSE(segunda.hayAlgo(0));
    lector->completar(1, Rivivu::errorSinMedidor());
  }
}

// Only a socket that listens on 127.0.0.1 is taken over; anything else is refused and stays the
// caller's, open.
TEST(ServicioPuerto, SoloAdoptaUnSocketQueEscuchaEnLoopback) {
  struct Caso {
    const char* que;
    int tipo;
    std::uint32_t direccion;
    bool escuchar;
  };
  for (const Caso& caso : {Caso{"bound, not listening", SOCK_STREAM, INADDR_LOOPBACK, false},
                           Caso{"a datagram socket", SOCK_DGRAM, INADDR_LOOPBACK, false},
                           Caso{"listening on every address", SOCK_STREAM, INADDR_ANY, true}}) {
    SCOPED_TRACE(caso.que);
    const int fd = ::socket(AF_INET, caso.tipo | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in dir{};
    dir.sin_family = AF_INET;
    dir.sin_addr.s_addr = htonl(caso.direccion);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&dir), sizeof dir), 0);
    if (caso.escuchar) {
      ASSERT_EQ(::listen(fd, 4), 0);
    }
    auto servicio = ServicioHttp::crear(std::make_shared<prueba::LectorFalso>(), "1", 0);
    EXPECT_THROW(servicio->iniciarCon(fd), Error);
    EXPECT_EQ(servicio->puertoLocal(), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "still open, as it was";
    ::close(fd);
  }
}

// ---- the socket layer alone ----------------------------------------------------------------

// One connection of the socket layer alone, accepted from a client of the test's own.
class Red : public ::testing::Test {
 protected:
  Red() {
    auto aceptada = std::make_shared<std::promise<std::shared_ptr<red::Conexion>>>();
    escucha->iniciar([aceptada](std::shared_ptr<red::Conexion> c) mutable {
      if (aceptada) aceptada->set_value(std::move(c));
      aceptada.reset();  // only the test's own client is expected
    });
    cliente = std::make_unique<Cliente>(escucha->puerto());
    conexion = aceptada->get_future().get();
  }

  std::shared_ptr<red::Contexto> contexto = red::Contexto::crear("servidor");
  std::shared_ptr<red::Escucha> escucha = red::Escucha::crear(contexto, 0);
  std::unique_ptr<Cliente> cliente;
  std::shared_ptr<red::Conexion> conexion;
};

// Both ways an answer goes out: from memory, and a large one from the system's copy of it (where
// the system keeps one: sendfile, which has no flag against SIGPIPE).
class RedEnvio : public Red, public ::testing::WithParamInterface<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(DesdeMemoriaYDesdeLaCopia, RedEnvio, ::testing::Values(100000, 1 << 20));

TEST_P(RedEnvio, EscribirAUnParQueReseteoNoLevantaSigpipe) {
  std::signal(SIGPIPE, SIG_DFL);
  cliente->enviar("x");

  // Receive the byte, then the reset (which takes the socket's pending error), so that the
  // send meets a socket whose writing side is shut: EPIPE, which raises SIGPIPE unless the
  // send asks it not to.
  std::promise<std::string> primera;
  contexto->async([&] {
    conexion->recibir(16384, [&](std::string_view datos, bool, std::error_code) { primera.set_value(std::string(datos)); });
  });
  EXPECT_EQ(primera.get_future().get(), "x");
  cliente->abortar();
  std::promise<std::error_code> segunda;
  contexto->async([&] {
    conexion->recibir(16384, [&](std::string_view, bool, std::error_code ec) { segunda.set_value(ec); });
  });
  EXPECT_TRUE(segunda.get_future().get()) << "the reset shows as a receive error";

  std::promise<std::error_code> enviado;
  conexion->enviar(std::make_shared<const std::string>(GetParam(), 'z'), [&](std::error_code ec) { enviado.set_value(ec); });
  EXPECT_TRUE(enviado.get_future().get());
  conexion->cancelar();
  conexion.reset();
  contexto->apagar();
}

TEST_F(Red, EnvioQueNoCabeTerminaDesdeLaCola) {
  // Larger than the socket buffers: the sending thread writes what fits, the queue the rest.

  std::string mensaje(16 << 20, '\0');
  for (std::size_t i = 0; i < mensaje.size(); ++i) mensaje[i] = static_cast<char>(i * 7);
  std::promise<std::error_code> enviado;
  conexion->enviar(std::make_shared<const std::string>(mensaje), [&enviado, c = conexion](std::error_code ec) {
    c->cancelar();
    enviado.set_value(ec);
  });
  EXPECT_EQ(cliente->leerTodo(30), mensaje);
  EXPECT_FALSE(enviado.get_future().get());
  EXPECT_TRUE(cliente->cerradoPorServicio);
  conexion.reset();
  contexto->apagar();
}

// One large answer to several connections at once (one reading, many pages): the sends take turns
// from one copy, each page gets every byte, and one closed before its turn ends with an error
// without holding up the others.
TEST(RedEnvioGrande, CadaConexionLoRecibeEnteroYUnaCerradaNoDetieneALasOtras) {
  auto contexto = red::Contexto::crear("servidor");
  auto escucha = red::Escucha::crear(contexto, 0);
  std::mutex mutex;
  std::condition_variable llegaron;
  std::vector<std::shared_ptr<red::Conexion>> conexiones;
  escucha->iniciar([&](std::shared_ptr<red::Conexion> c) {
    std::lock_guard cerrojo(mutex);
    conexiones.push_back(std::move(c));
    llegaron.notify_all();
  });
  constexpr std::size_t n = 4;
  std::vector<std::unique_ptr<Cliente>> clientes;
  for (std::size_t i = 0; i < n; ++i) clientes.push_back(std::make_unique<Cliente>(escucha->puerto()));
  {
    std::unique_lock cerrojo(mutex);
    ASSERT_TRUE(llegaron.wait_for(cerrojo, std::chrono::seconds(10), [&] { return conexiones.size() == n; }));
  }
  auto mensaje = std::make_shared<std::string>(8 << 20, '\0');
  for (std::size_t i = 0; i < mensaje->size(); ++i) (*mensaje)[i] = static_cast<char>(i * 13 + i / 4096);
  std::vector<std::promise<std::error_code>> enviados(n);
  for (std::size_t i = 0; i < n; ++i) {
    conexiones[i]->enviar(mensaje, [&enviados, i](std::error_code ec) { enviados[i].set_value(ec); });
  }
  conexiones.back()->cancelar();

  std::size_t enteras = 0;
  for (auto& cliente : clientes) {
    const std::string recibido = cliente->leerTodo(30);
    if (recibido == *mensaje) {
      ++enteras;
    } else {
      EXPECT_EQ(mensaje->compare(0, recibido.size(), recibido), 0) << "what came is the start of the answer";
    }
  }
  EXPECT_EQ(enteras, n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_FALSE(enviados[i].get_future().get()) << i;
  EXPECT_TRUE(enviados.back().get_future().get()) << "closed before it was sent";
  conexiones.clear();
  contexto->apagar();
}

// A callback that arms the next receive from inside itself, one byte at a time, with the bytes
// already waiting: every receive finds data at once, and yet the stack stays where it was.
TEST_F(Red, RecibirDesdeLaLlamadaNoAhondaLaPila) {
  constexpr std::size_t total = 65000;
  ASSERT_TRUE(cliente->enviar(std::string(total, 'b')));
  std::size_t recibidos = 0;
  std::uintptr_t masBajo = UINTPTR_MAX;
  std::uintptr_t masAlto = 0;
  std::promise<void> listo;
  red::Conexion::AlRecibir alRecibir = [&](std::string_view datos, bool completo, std::error_code ec) {
    // The frame's own address: a local's would be on AddressSanitizer's heap-allocated stand-in
    // frames when it looks for uses after return.
    const auto aqui = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    masBajo = std::min(masBajo, aqui);
    masAlto = std::max(masAlto, aqui);
    recibidos += datos.size();
    if (recibidos >= total || completo || ec) {
      listo.set_value();
      return;
    }
    conexion->recibir(1, alRecibir);
  };
  contexto->async([&] { conexion->recibir(1, alRecibir); });
  listo.get_future().get();
  EXPECT_EQ(recibidos, total);
  EXPECT_LT(masAlto - masBajo, 4096u) << "the stack grew with the receives";
  conexion->cancelar();
  conexion.reset();
  contexto->apagar();
}

// Every kind of callback of the layer that throws: the thread logs it with its name and goes
// on; a connection whose receive callback threw is closed, the others are untouched.
TEST(RedFallos, LoQueEscapaDeUnaLlamadaSeAnotaYElHiloSigue) {
  prueba::Anotaciones registro;
  std::shared_ptr<red::Contexto> contexto = red::Contexto::crear("servidor", registro.anotar());
  std::shared_ptr<red::Escucha> escucha = red::Escucha::crear(contexto, 0);
  auto aceptadas = std::make_shared<std::vector<std::promise<std::shared_ptr<red::Conexion>>>>(3);
  auto siguiente = std::make_shared<std::size_t>(0);
  escucha->iniciar([aceptadas, siguiente](std::shared_ptr<red::Conexion> c) {
    if (*siguiente == 0) {
      ++*siguiente;
      throw std::runtime_error("al aceptar");
    }
    aceptadas->at((*siguiente)++).set_value(std::move(c));
  });

  Cliente rechazado(escucha->puerto());
  EXPECT_EQ(rechazado.leerTodo(), "") << "closed: nothing took it";
  EXPECT_TRUE(rechazado.cerradoPorServicio);

  Cliente c1(escucha->puerto());
  std::shared_ptr<red::Conexion> primera = aceptadas->at(1).get_future().get();
  c1.enviar("x");
  contexto->async([&] {
    primera->recibir(16384, [](std::string_view, bool, std::error_code) { throw std::runtime_error("al recibir"); });
  });
  EXPECT_EQ(c1.leerTodo(), "");
  EXPECT_TRUE(c1.cerradoPorServicio);
  contexto->async([] { throw std::logic_error("en una tarea"); });

  Cliente c2(escucha->puerto());
  std::shared_ptr<red::Conexion> segunda = aceptadas->at(2).get_future().get();
  std::promise<void> enviado;
  segunda->enviar(std::make_shared<const std::string>("hola"), [&](std::error_code) {
    enviado.set_value();
    throw std::runtime_error("al terminar de enviar");
  });
  enviado.get_future().get();
  segunda->cancelar();
  EXPECT_EQ(c2.leerTodo(), "hola");

  primera.reset();
  segunda.reset();
  contexto->apagar();
  EXPECT_EQ(registro.lineas(), (std::vector<std::string>{
                                   "error no atendido en servidor (aceptación): al aceptar",
                                   "error no atendido en servidor (recepción): al recibir",
                                   "error no atendido en servidor (tarea): en una tarea",
                                   "error no atendido en servidor (envío): al terminar de enviar",
                               }));
}

// The Contexto owns what is open: a connection whose handles are all dropped stays open (and
// alive) until the Contexto closes it, and a closed one is let go, whatever it still had armed.
TEST_F(Red, ElContextoEsDuenoDeLoAbierto) {
  std::weak_ptr<red::Conexion> abierta = conexion;
  std::promise<void> armado;
  contexto->async([&, c = conexion] {
    c->recibir(16384, [c](std::string_view, bool, std::error_code) {});  // holds its own connection
    armado.set_value();
  });
  armado.get_future().get();
  conexion.reset();
  EXPECT_FALSE(abierta.expired()) << "the registry holds it";
  EXPECT_FALSE(cliente->hayAlgo(50)) << "and it is still open";

  auto escucha2 = red::Escucha::crear(contexto, 0);
  std::promise<std::weak_ptr<red::Conexion>> soltada;
  escucha2->iniciar([&soltada](std::shared_ptr<red::Conexion> c) {
    c->recibir(16384, [c](std::string_view, bool, std::error_code) {});  // waits, holding its own connection
    c->cancelar();
    soltada.set_value(c);
  });
  Cliente tercero(escucha2->puerto());
  const std::weak_ptr<red::Conexion> cerrada = soltada.get_future().get();
  // The aborted wait's completion is queued only once the accepting callback has returned, and
  // the event loop may take it up some turns later (under a sanitizer, behind its own
  // bookkeeping): turn the queue until it has run, a bounded number of times.
  for (int vuelta = 0; vuelta < 200 && !cerrada.expired(); ++vuelta) {
    std::promise<void> hecha;
    contexto->async([&] { hecha.set_value(); });
    hecha.get_future().get();
  }
  EXPECT_TRUE(cerrada.expired()) << "closed, nothing holds it any more";
  EXPECT_EQ(tercero.leerTodo(), "");

  contexto->apagar();
  EXPECT_EQ(cliente->leerTodo(), "");
  EXPECT_TRUE(cliente->cerradoPorServicio);
  EXPECT_TRUE(abierta.expired());
}

TEST_F(Red, TrasCancelarNoHayMasLlamadas) {

  std::atomic<int> llamadas{0};
  std::promise<void> listo;
  contexto->async([&] {
    conexion->recibir(16384, [&](std::string_view, bool, std::error_code) { ++llamadas; });
    conexion->cancelar();
    conexion->cancelar();
    conexion->recibir(16384, [&](std::string_view, bool, std::error_code) { ++llamadas; });
    listo.set_value();
  });
  listo.get_future().get();
  cliente->enviar("tarde");
  EXPECT_EQ(cliente->leerTodo(), "");
  // Let the queue run whatever the close left behind.
  std::promise<void> vacio;
  contexto->async([&] { vacio.set_value(); });
  vacio.get_future().get();
  EXPECT_EQ(llamadas.load(), 0);
  contexto->apagar();
  contexto->apagar();
}

// At its cap the listener accepts nothing more until one of its connections closes; a peer it
// refused at admission never counted.
// The peer check asks about each connection's own peer, also when peers come in a burst (the
// listener checks those one turn took together) and each connection closes while the listener
// is still taking the others (a close asks for accepting again): every client's end is asked
// about exactly once, and each connection gets its own verdict (here: odd ports refused).
TEST(RedAdmision, CadaParSePreguntaPorSuPropioExtremo) {
  std::shared_ptr<red::Contexto> contexto = red::Contexto::crear("servidor");
  std::shared_ptr<red::Escucha> escucha = red::Escucha::crear(contexto, 0);
  constexpr int cuantos = 200;
  std::vector<std::unique_ptr<Cliente>> clientes;
  std::multiset<std::uint16_t> esperados;
  for (int i = 0; i < cuantos; ++i) {
    clientes.push_back(std::make_unique<Cliente>(escucha->puerto()));
    esperados.insert(clientes.back()->socket().local_endpoint().port());
  }
  std::mutex mutex;
  std::condition_variable llegada;
  std::multiset<std::uint16_t> preguntados;
  escucha->iniciar(
      [](std::shared_ptr<red::Conexion> c) {
        c->enviar(std::make_shared<const std::string>("si"), [c](std::error_code) { c->cancelar(); });
      },
      [&](const std::vector<dueno::Extremo>& pares, const dueno::Extremo&) {
        std::lock_guard lock(mutex);
        std::vector<bool> si;
        for (const dueno::Extremo& par : pares) {
          EXPECT_EQ(par.ip, 0x7F000001u);
          preguntados.insert(par.puerto);
          si.push_back(par.puerto % 2 == 0);
        }
        llegada.notify_all();
        return si;
      });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(llegada.wait_for(lock, std::chrono::seconds(10), [&] { return preguntados.size() >= cuantos; }));
    EXPECT_EQ(preguntados, esperados);
  }
  for (const auto& c : clientes) {
    const std::uint16_t puerto = c->socket().local_endpoint().port();
    EXPECT_EQ(c->leerTodo(), puerto % 2 == 0 ? "si" : "") << puerto;
  }
  contexto->apagar();
}

// The cap follows the descriptor limit in force: a quarter of it between 256 and 1024, and never
// so close to a small limit that accept would run out before the cap is reached.
TEST(RedCupo, ElTopeSigueAlLimiteDeDescriptores) {
  struct Caso {
    std::optional<std::uint64_t> limite;
    std::size_t tope;
  };
  const Caso casos[] = {
      {std::nullopt, 1024},  // no such limit (Windows)
      {64, 32},              // the least the agent starts with
      {256, 128},            // macOS's usual soft limit, had it not been raised
      {1024, 256},           // a soft limit nothing raised: as before
      {1200, 300},
      {4096, 1024},
      {524288, 1024},        // the usual hard limit, raised to
  };
  for (const Caso& caso : casos) {
    EXPECT_EQ(red::Escucha::maxAbiertasPara(caso.limite), caso.tope)
        << (caso.limite ? std::to_string(*caso.limite) : "sin límite");
  }
}

TEST(RedCupo, ElTopeDetieneLaAceptacionHastaQueSeCierraUna) {
  std::shared_ptr<red::Contexto> contexto = red::Contexto::crear("servidor");
  std::shared_ptr<red::Escucha> escucha = red::Escucha::crear(contexto, 0, 2);
  std::mutex mutex;
  std::condition_variable llegada;
  std::vector<std::shared_ptr<red::Conexion>> aceptadas;
  int admisiones = 0;
  escucha->iniciar(
      [&](std::shared_ptr<red::Conexion> c) {
        std::lock_guard lock(mutex);
        aceptadas.push_back(std::move(c));
        llegada.notify_all();
      },
      [&](const std::vector<dueno::Extremo>& pares, const dueno::Extremo&) {
        std::lock_guard lock(mutex);
        std::vector<bool> si;
        for (std::size_t i = 0; i < pares.size(); ++i) si.push_back(++admisiones != 1);  // the first peer is refused
        return si;
      });
  auto aceptadasSon = [&](std::size_t n, int ms) {
    std::unique_lock lock(mutex);
    return llegada.wait_for(lock, std::chrono::milliseconds(ms), [&] { return aceptadas.size() >= n; }) &&
           aceptadas.size() == n;
  };
  std::vector<std::unique_ptr<Cliente>> clientes;
  for (int i = 0; i < 4; ++i) clientes.push_back(std::make_unique<Cliente>(escucha->puerto()));
  EXPECT_EQ(clientes[0]->leerTodo(), "") << "the refused peer is closed";
  ASSERT_TRUE(aceptadasSon(2, 10000));
  EXPECT_FALSE(aceptadasSon(3, 200)) << "accepted beyond the cap";
  aceptadas[0]->cancelar();
  EXPECT_TRUE(aceptadasSon(3, 10000)) << "a close makes room";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(admisiones, 4);
    aceptadas.clear();
  }
  contexto->apagar();
}

}  // namespace
}  // namespace rq
