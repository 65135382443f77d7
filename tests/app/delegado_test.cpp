// The delegate against the recording desktop: the startup sequence in its order with its alerts
// and terminations, the menu it builds, the refreshes and the menu's actions. The reader and the
// HTTP service are the real ones (the service on port 0, or on a port a test holds taken).
#include "app/actualizacion.h"
#include "app/app_delegate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/decisiones.h"
#include "app/inicio.h"
#include "app/sesion.h"
#include "hogar_temporal.h"
#include "escritorio_grabador.h"
#include "meter/usb.h"
#include "platform/senal.h"
#include "simulacion/reloj_virtual.h"

namespace rq {
namespace {

using prueba::EscritorioGrabador;
using prueba::HogarTemporal;
using prueba::leerTodo;

const std::string kYaFunciona =
    "alerta Rivivu Quibel ya está funcionando | Buscá el ícono de la gota arriba a la derecha de la "
    "pantalla, junto al reloj. No hace falta abrirla de nuevo.";
const std::string kMover =
    "Mové Rivivu Quibel a la carpeta Aplicaciones | Para que funcione bien y arranque sola al prender la "
    "computadora, arrastrá la app a la carpeta Aplicaciones y abrila desde ahí.";
const std::string kBienvenida =
    "Rivivu Quibel está funcionando | Vas a ver una gota arriba a la derecha de la pantalla, junto al reloj. "
    "Desde ahora se abre sola cada vez que prendés la computadora.\n\nPara leer el medidor, entrá a "
    "rivivu.tarsen.com en Chrome y enchufá el medidor.";

// The delegate runs here as on the platform it was drawn for: a bundle under /Applications/, the
// launchd login agent, the macOS texts.
const plataforma::Descripcion kMacos = plataforma::macos();

constexpr const char* kEjecutable = "/Applications/Rivivu Quibel.app/Contents/MacOS/Rivivu Quibel";
constexpr const char* kBundle = "/Applications/Rivivu Quibel.app";

const plataforma::Descripcion kLinux = plataforma::linuxXdg("/usr");

AccesoMedidor sinMedidor() {
  return {
      .buscar = [] { return std::unique_ptr<usb::Servicio>(); },
      .idConexion = [](usb::Servicio&) { return std::uint64_t{0}; },
      .leer = [](usb::Servicio&) -> Lectura { throw Error("usb", 1, "no hay medidor"); },
  };
}

// A TCP port on 127.0.0.1 held taken for the test's length.
class PuertoOcupado {
 public:
  PuertoOcupado() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in direccion{};
    direccion.sin_family = AF_INET;
    direccion.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t largo = sizeof direccion;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&direccion), largo) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&direccion), &largo) != 0) {
      std::abort();
    }
    puerto_ = ntohs(direccion.sin_port);
  }
  ~PuertoOcupado() { ::close(fd_); }
  std::uint16_t puerto() const { return puerto_; }

 private:
  int fd_;
  std::uint16_t puerto_ = 0;
};

// A delegate's surroundings on `escritorio`: no meter, the real clock, its log lines recorded as
// the desktop's events, the HTTP service on a free port.
AppDelegate::Entorno entornoPara(EscritorioGrabador& escritorio, const plataforma::Descripcion* d = &kMacos) {
  AppDelegate::Entorno entorno;
  entorno.escritorio = &escritorio;
  entorno.medidor = sinMedidor();
  entorno.reloj = &relojReal();
  entorno.anotar = [&escritorio](const std::string& linea) { escritorio.anotarEvento("anotar " + linea); };
  entorno.puerto = 0;
  entorno.plataforma = d;
  return entorno;
}

class Delegado : public ::testing::Test {
 protected:
  Delegado() {
    versionApp = "9.9.9";
    PAGINA = "https://rivivu.tarsen.com";
    escritorio.informacionPropia.versionCorta = "9.9.9";
    escritorio.informacionPropia.identificador = "com.tarsen.rivivu-quibel";
    escritorio.informacionPropia.rutaEjecutable = kEjecutable;
    escritorio.informacionPropia.rutaBundle = kBundle;
  }

  std::shared_ptr<AppDelegate> crear(std::uint16_t puerto = 0, AccesoMedidor medidor = sinMedidor(),
                                     Reloj* reloj = &relojReal()) {
    AppDelegate::Entorno entorno = entornoPara(escritorio, plataformaPrueba);
    entorno.medidor = std::move(medidor);
    entorno.reloj = reloj;
    entorno.puerto = puerto;
    entorno.quienEscucha = quienEscucha;
    entorno.esAgente = esAgente;
    entorno.usuario = 1000;
    entorno.usarMedidor = usarMedidor;
    entorno.escuchaTemprana = std::exchange(escuchaTemprana, std::nullopt);
    agente = AppDelegate::crear(std::move(entorno));
    return agente;
  }

  // Runs the startup sequence and then the refreshes it posted.
  void arrancar(std::uint16_t puerto = 0) {
    crear(puerto);
    agente->applicationDidFinishLaunching();
    escritorio.cola.correrPendientes();
  }

  std::vector<std::string> alertas() { return escritorio.alertas(); }

  // The delegate as on Linux, installed under /usr.
  void comoEnLinux() {
    plataformaPrueba = &kLinux;
    instaladoEnUsr(escritorio);
  }
  // A row's own desktop as the fixture's, the program installed under /usr as on Linux.
  void comoEnLinux(EscritorioGrabador& fila) const {
    fila.informacionPropia = escritorio.informacionPropia;
    instaladoEnUsr(fila);
  }
  static void instaladoEnUsr(EscritorioGrabador& e) {
    e.informacionPropia.rutaEjecutable = "/usr/bin/rivivu-quibel";
    e.informacionPropia.rutaBundle = "/usr/bin";
  }

  const plataforma::Descripcion* plataformaPrueba = &kMacos;
  std::function<std::optional<OcupantePuerto>(std::uint16_t)> quienEscucha;
  std::function<std::optional<bool>(std::uint16_t)> esAgente;
  HogarTemporal hogar;
  EscritorioGrabador escritorio;
  std::shared_ptr<std::atomic<bool>> usarMedidor = std::make_shared<std::atomic<bool>>(true);
  std::optional<sockets::Nativo> escuchaTemprana;  // for the next crear()
  std::shared_ptr<AppDelegate> agente;  // declared last: gone first
};

std::uint16_t puertoDe(sockets::Nativo socket) {
  sockaddr_in direccion{};
  socklen_t largo = sizeof direccion;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&direccion), &largo) != 0) return 0;
  return ntohs(direccion.sin_port);
}

// A page's connection to 127.0.0.1:`puerto` (the handshake is the kernel's: it needs only a
// listening socket, not a service that accepts), with a status request sent; -1 when refused.
int conectarYPedir(std::uint16_t puerto) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in direccion{};
  direccion.sin_family = AF_INET;
  direccion.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  direccion.sin_port = htons(puerto);
  const char pedido[] = "GET /estado HTTP/1.1\r\nOrigin: https://rivivu.tarsen.com\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&direccion), sizeof direccion) != 0 ||
      ::send(fd, pedido, sizeof pedido - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof pedido - 1)) {
    ::close(fd);
    return -1;
  }
  timeval espera{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
  return fd;
}

TEST_F(Delegado, LaConstruccionNoTocaNadaMas) {
  crear();
  EXPECT_TRUE(escritorio.eventos().empty());
  EXPECT_FALSE(agente->item);
  EXPECT_FALSE(agente->servidor);
  ASSERT_TRUE(agente->rivivu);
  auto* estado = static_cast<EscritorioGrabador::Item*>(agente->estadoItem.get());
  auto* inicio = static_cast<EscritorioGrabador::Item*>(agente->inicioItem.get());
  EXPECT_EQ(estado->titulo, "");
  EXPECT_EQ(estado->accion, Accion::ninguna);
  EXPECT_EQ(inicio->titulo, "Abrir al iniciar sesión");
  EXPECT_EQ(inicio->accion, Accion::alternarInicio);
  EXPECT_EQ(inicio->tecla, "");
}

TEST_F(Delegado, UnaSegundaInstanciaSoloAvisaYTermina) {
  escritorio.instanciasCorriendo = 2;
  arrancar();
  EXPECT_EQ(escritorio.eventos(), (std::vector<std::string>{"instancias com.tarsen.rivivu-quibel", "activar",
                                                            kYaFunciona, "terminar 0"}));
  // No status item, no log line, no HTTP service; the login file is not touched.
  EXPECT_FALSE(agente->item);
  EXPECT_FALSE(agente->servidor);
  EXPECT_FALSE(Inicio::activo(kMacos));
}

// Nobody can tell whether another instance runs: starting a second service and log writer is
// worse than not starting.
TEST_F(Delegado, SinCandadoAvisaYNoArrancaNada) {
  escritorio.sinCandado = "no se pudo crear el archivo de bloqueo (/run/user/0/x.lock: No such file or directory)";
  arrancar();
  EXPECT_EQ(escritorio.eventos(),
            (std::vector<std::string>{
                "instancias com.tarsen.rivivu-quibel",
                // The system's text goes to the log, not to the alert.
                "anotar no pudo iniciar: no se pudo crear el archivo de bloqueo (/run/user/0/x.lock: No such file "
                "or directory)",
                "activar",
                "alerta Rivivu Quibel no pudo iniciar | No pudo comprobar si ya está abierta. Cerrá la sesión, volvé "
                "a entrar y abrila de nuevo.",
                "terminar 1"}));
  EXPECT_FALSE(agente->item);
  EXPECT_FALSE(agente->servidor);
}

TEST_F(Delegado, SinIdentificadorNadaCoincideYSigue) {
  escritorio.instanciasCorriendo = 2;
  escritorio.informacionPropia.identificador = "";
  arrancar();
  EXPECT_TRUE(agente->item);
  EXPECT_FALSE(escritorio.codigoTerminar.has_value());
}

TEST_F(Delegado, ElOrdenDeArranqueHastaLaBienvenida) {
  arrancar();
  EXPECT_EQ(escritorio.eventos(), (std::vector<std::string>{
                                      "instancias com.tarsen.rivivu-quibel",
                                      "item",
                                      "imagen drop.fill | Rivivu Quibel",
                                      "tooltip Rivivu Quibel",
                                      "menu 7",
                                      "anotar inicio de Rivivu Quibel 9.9.9",
                                      "mostrar",  // once the HTTP service runs
                                      "imagen drop.fill | Esperando el medidor",  // the first refresh
                                      // the login file was written: the check mark catches up
                                      "imagen drop.fill | Esperando el medidor",
                                      "activar",
                                      "alerta " + kBienvenida,
                                  }));
  ASSERT_TRUE(agente->servidor);
  EXPECT_NE(agente->servidor->puertoLocal(), 0);
  EXPECT_FALSE(escritorio.codigoTerminar.has_value());
  EXPECT_TRUE(Inicio::activo(kMacos));
  EXPECT_NE(leerTodo(hogar.agenteLaunchd()).find(kEjecutable), std::string::npos);
}

TEST_F(Delegado, SiElServicioNoArrancaAvisaYTermina) {
  PuertoOcupado ocupado;
  arrancar(ocupado.puerto());
  const std::vector<std::string> eventos = escritorio.eventos();
  ASSERT_EQ(eventos.size(), 10u);
  EXPECT_EQ(eventos[5], "anotar inicio de Rivivu Quibel 9.9.9");  // the start line is in before
  const std::string detalle =
      "No se pudo escuchar en 127.0.0.1:" + std::to_string(ocupado.puerto()) + ": Address already in use";
  EXPECT_EQ(eventos[6], "anotar no pudo iniciar: " + detalle);
  EXPECT_EQ(eventos[7], "activar");
  EXPECT_EQ(eventos[8], "alerta Rivivu Quibel no pudo iniciar | ¿Ya está abierta? (" + detalle + ")");
  EXPECT_EQ(escritorio.codigoTerminar, 1);
  // The status item was built but never shown.
  EXPECT_TRUE(agente->item);
  // Nothing of the sequence after the termination: no refresh, no location check, no login file.
  EXPECT_EQ(escritorio.eventos().back(), "terminar 1");
  EXPECT_FALSE(Inicio::activo(kMacos));
}

// The port bound at the very start of the program: the agent that serves listens with that very
// socket, so a page that called before the service was up is answered; a second instance, and an
// agent behind another session with no agent at the screen to hand it to, close it, so nothing
// holds the port without serving it.
struct CasoTemprana {
  const char* que;
  std::size_t instancias;
  std::optional<bool> sesionActiva;
  bool sirve;
};

class EscuchaTemprana : public Delegado, public ::testing::WithParamInterface<CasoTemprana> {};

TEST_P(EscuchaTemprana, LaTomaQuienSirveYSiNoSeCierra) {
  const CasoTemprana& caso = GetParam();
  static RelojVirtual reloj;  // outlives the test: the watch thread may still use it at the end
  escuchaTemprana = Servidor::reservarPuerto(0);
  ASSERT_TRUE(escuchaTemprana);
  const std::uint16_t puerto = puertoDe(*escuchaTemprana);
  const int pagina = conectarYPedir(puerto);
  ASSERT_GE(pagina, 0);
  escritorio.instanciasCorriendo = caso.instancias;
  escritorio.sesionActiva = caso.sesionActiva;
  escritorio.variables["XPC_SERVICE_NAME"] = Inicio::etiqueta;  // no welcome alert
  crear(puerto, sinMedidor(), &reloj);
  agente->applicationDidFinishLaunching();
  escritorio.cola.correrPendientes();

  char respuesta[16] = {};
  const ssize_t leidos = ::recv(pagina, respuesta, sizeof respuesta - 1, MSG_WAITALL);
  ::close(pagina);
  if (caso.sirve) {
    EXPECT_EQ(std::string(respuesta, leidos > 0 ? static_cast<std::size_t>(leidos) : 0), "HTTP/1.1 200 OK");
    EXPECT_EQ(agente->servidor->puertoLocal(), puerto);
  } else {
    EXPECT_LE(leidos, 0) << "closed unanswered";
    // The port is free again.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in direccion{};
    direccion.sin_family = AF_INET;
    direccion.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    direccion.sin_port = htons(puerto);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&direccion), sizeof direccion), 0);
    ::close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Delegado, EscuchaTemprana,
                         ::testing::Values(CasoTemprana{"sola", 1, std::nullopt, true},
                                           CasoTemprana{"en_la_pantalla", 1, true, true},
                                           CasoTemprana{"segunda_instancia", 2, std::nullopt, false},
                                           CasoTemprana{"detras_de_otra_sesion", 1, false, false}),
                         [](const ::testing::TestParamInfo<CasoTemprana>& caso) { return std::string(caso.param.que); });

// Two sessions on one computer: the agent behind the other session neither fails its start nor
// listens nor reads, and says why; once its session comes to the screen it takes the port as soon
// as the other agent lets go (retrying in virtual time), and lets it go again when it leaves.
TEST_F(Delegado, LaSesionDeLaPantallaTomaElPuertoYLaOtraLoDeja) {
  static RelojVirtual reloj;  // outlives the test: the watch thread may still use it at the end
  escritorio.variables["XPC_SERVICE_NAME"] = Inicio::etiqueta;  // no welcome alert
  escritorio.sesionActiva = false;
  auto otra = std::make_unique<PuertoOcupado>();  // the agent of the session at the screen
  const std::uint16_t puerto = otra->puerto();
  crear(puerto, sinMedidor(), &reloj);
  agente->applicationDidFinishLaunching();
  escritorio.cola.correrPendientes();
  const auto lineaDeEstado = [&] { return escritorio.estado->menu->items[1]->titulo; };

  EXPECT_EQ(alertas(), std::vector<std::string>{});
  EXPECT_FALSE(escritorio.codigoTerminar.has_value());
  EXPECT_EQ(agente->servidor->puertoLocal(), 0);
  EXPECT_FALSE(usarMedidor->load());
  EXPECT_EQ(lineaDeEstado(), sesion::otraSesionUsa);
  EXPECT_EQ(escritorio.estado->descripcion, sesion::otraSesionUsa);

  // Our session comes to the screen while the other agent still holds the port.
  escritorio.cambiarSesion(true);
  EXPECT_TRUE(usarMedidor->load());
  EXPECT_EQ(agente->servidor->puertoLocal(), 0);
  EXPECT_EQ(lineaDeEstado(), sesion::otraSesionUsa);
  otra.reset();  // it lets go
  reloj.avanzar(sesion::espera(1));
  escritorio.cola.correrPendientes();
  EXPECT_EQ(agente->servidor->puertoLocal(), puerto);
  EXPECT_EQ(lineaDeEstado(), "Esperando el medidor");

  // It leaves the screen: the port and the meter go.
  escritorio.cambiarSesion(false);
  EXPECT_EQ(agente->servidor->puertoLocal(), 0);
  EXPECT_FALSE(usarMedidor->load());
  EXPECT_EQ(lineaDeEstado(), sesion::otraSesionUsa);

  // And back: the port is had again (at once, or after the socket's close went through).
  escritorio.cambiarSesion(true);
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (agente->servidor->puertoLocal() != puerto && std::chrono::steady_clock::now() < limite) {
    reloj.avanzar(2.0);
    escritorio.cola.correrPendientes();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(agente->servidor->puertoLocal(), puerto);
  EXPECT_EQ(lineaDeEstado(), "Esperando el medidor");
  const std::vector<std::string> eventos = escritorio.eventos();
  EXPECT_NE(std::find(eventos.begin(), eventos.end(), "anotar la sesión ya no está activa: el puerto queda para la sesión activa"),
            eventos.end());
}

// Coming to the screen while another user holds the port, the agent retries. Whether the holder
// is an agent (an HTTP question that may wait a second on the main thread) is asked only of a
// holder who is nobody of this seat, and once: never at each retry of an ordinary hand-over.
TEST_F(Delegado, SoloDeUnExtranoSePreguntaSiEsAgenteYUnaVez) {
  const struct {
    const char* caso;
    bool delAsiento;
    std::size_t preguntas;
    std::size_t alertas;
  } filas[] = {
      {"el agente de otra sesión del asiento, que ya lo suelta", true, 0, 0},
      {"un usuario sin sesión en el asiento", false, 1, 1},
  };
  for (const auto& fila : filas) {
    SCOPED_TRACE(fila.caso);
    static RelojVirtual reloj;  // outlives the test: the watch thread may still use it at the end
    EscritorioGrabador escritorioFila;
    comoEnLinux(escritorioFila);
    escritorioFila.variables["XPC_SERVICE_NAME"] = Inicio::etiqueta;  // no welcome alert
    escritorioFila.sesionActiva = false;
    escritorioFila.delAsiento = [&fila](const dueno::Usuario&) { return std::optional<bool>(fila.delAsiento); };
    PuertoOcupado ocupado;
    std::size_t preguntas = 0;
    AppDelegate::Entorno entorno = entornoPara(escritorioFila, &kLinux);
    entorno.reloj = &reloj;
    entorno.puerto = ocupado.puerto();
    entorno.quienEscucha = [](std::uint16_t) -> std::optional<OcupantePuerto> {
      return OcupantePuerto{4242, std::string("pepe"), std::nullopt};
    };
    entorno.esAgente = [&preguntas](std::uint16_t) -> std::optional<bool> {
      ++preguntas;
      return false;
    };
    entorno.usuario = 1000;
    auto delegado = AppDelegate::crear(std::move(entorno));
    delegado->applicationDidFinishLaunching();
    escritorioFila.cola.correrPendientes();

    escritorioFila.cambiarSesion(true);
    for (int intento = 1; intento <= 4; ++intento) {
      reloj.avanzar(sesion::espera(intento));
      escritorioFila.cola.correrPendientes();
    }
    EXPECT_EQ(preguntas, fila.preguntas);
    EXPECT_EQ(escritorioFila.alertas().size(), fila.alertas) << testing::PrintToString(escritorioFila.alertas());
    EXPECT_EQ(delegado->servidor->puertoLocal(), 0);
  }
}

// On Linux the alert says who holds the port, in Spanish; the system's text is in the log.
TEST_F(Delegado, EnLinuxElPuertoDeOtroUsuarioSeNombra) {
  comoEnLinux();
  std::vector<std::uint16_t> preguntados;
  quienEscucha = [&preguntados](std::uint16_t puerto) -> std::optional<OcupantePuerto> {
    preguntados.push_back(puerto);
    return OcupantePuerto{4242, std::string("pepe"), std::nullopt};
  };
  // Pepe's listener answered as an agent does.
  esAgente = [&preguntados](std::uint16_t puerto) -> std::optional<bool> {
    preguntados.push_back(puerto);
    return true;
  };
  PuertoOcupado ocupado;
  arrancar(ocupado.puerto());
  EXPECT_EQ(preguntados, (std::vector<std::uint16_t>{ocupado.puerto(), ocupado.puerto()}));
  const std::vector<std::string> eventos = escritorio.eventos();
  ASSERT_EQ(eventos.size(), 10u);
  EXPECT_EQ(eventos[6], "anotar no pudo iniciar: No se pudo escuchar en 127.0.0.1:" + std::to_string(ocupado.puerto()) +
                            ": Address already in use (escucha en el puerto el usuario pepe, uid 4242, un agente de "
                            "Rivivu Quibel)");
  EXPECT_EQ(eventos[8],
            "alerta Rivivu Quibel no pudo iniciar | Otro usuario de esta computadora (pepe) tiene Rivivu Quibel "
            "abierta en su sesión, y está usando el puerto que Rivivu Quibel necesita para hablar con la página. "
            "Funciona en una sola sesión a la vez: cuando pepe la cierre o salga de su sesión, abrila de nuevo.");
  EXPECT_EQ(eventos[9], "terminar 1");
  EXPECT_FALSE(Inicio::activo(kLinux));
}

// The welcome says where the agent is and promises a login start only when its file is in place;
// a login start that could not be set up is logged.
TEST_F(Delegado, EnLinuxLaBienvenidaPrometeElInicioSoloSiQuedoEscrito) {
  const struct {
    const char* caso;
    plataforma::Presencia presencia;
    bool autostartBloqueado;
    std::string comienzo;
    std::string inicio;
  } filas[] = {
      {"bandeja, inicio escrito", plataforma::Presencia::bandeja, false,
       "Vas a ver una gota en la bandeja del sistema, entre los íconos del panel. ",
       "Desde ahora se abre sola cada vez que entrás a tu sesión."},
      {"sin pantalla, inicio fallido", plataforma::Presencia::sinPantalla, true,
       "Funciona en segundo plano, sin ícono ni ventana: la página puede leer el medidor mientras siga funcionando. ",
       "No se pudo hacer que se abra sola al entrar a tu sesión: para intentarlo de nuevo, abrila en el escritorio "
       "y elegí «Abrir al iniciar sesión» en su menú o su ventana."},
  };
  for (const auto& f : filas) {
    SCOPED_TRACE(f.caso);
    HogarTemporal hogarFila;
    EscritorioGrabador escritorioFila;
    comoEnLinux(escritorioFila);
    escritorioFila.presencia = f.presencia;
    if (f.autostartBloqueado) {
      std::filesystem::create_directories(hogarFila.casa() / ".config");
      std::fclose(std::fopen(hogarFila.autostart().c_str(), "w"));  // a file where the folder must go
    }
    auto delegate = AppDelegate::crear(entornoPara(escritorioFila, &kLinux));
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(escritorioFila.alertas(),
              std::vector<std::string>{"Rivivu Quibel está funcionando | " + f.comienzo + f.inicio +
                                       "\n\nPara leer el medidor, entrá a rivivu.tarsen.com en Chrome y enchufá el "
                                       "medidor."});
    EXPECT_EQ(Inicio::activo(kLinux), !f.autostartBloqueado);
    bool lineaFallo = false;
    for (const std::string& e : escritorioFila.eventos()) {
      lineaFallo = lineaFallo || e.starts_with("anotar no se pudo activar el inicio al iniciar sesión (");
    }
    EXPECT_EQ(lineaFallo, f.autostartBloqueado);
  }
}

// On Linux the login entry marks its start with an argument; a start from an entry that an
// earlier version wrote (its Exec set XPC_SERVICE_NAME) still counts as one. Either gives no
// welcome; a start by hand does.
TEST_F(Delegado, EnLinuxElInicioDeSesionSeReconocePorSuArgumentoOPorLaVariableDeAntes) {
  const struct {
    const char* caso;
    std::vector<std::string> argumentos;
    bool variable;
    bool bienvenida;
  } filas[] = {
      {"la entrada de ahora", {"--al-iniciar-sesion"}, false, false},
      {"una entrada de una versión anterior", {}, true, false},
      {"a mano", {}, false, true},
  };
  for (const auto& f : filas) {
    SCOPED_TRACE(f.caso);
    HogarTemporal hogarFila;
    EscritorioGrabador escritorioFila;
    comoEnLinux(escritorioFila);
    if (f.variable) escritorioFila.variables["XPC_SERVICE_NAME"] = Inicio::etiqueta;
    aplicacion::fijarArgumentos(f.argumentos);
    auto delegate = AppDelegate::crear(entornoPara(escritorioFila, &kLinux));
    delegate->applicationDidFinishLaunching();
    aplicacion::fijarArgumentos({});
    EXPECT_EQ(escritorioFila.alertas().size(), f.bienvenida ? 1U : 0U);
    EXPECT_TRUE(Inicio::activo(kLinux));
    EXPECT_NE(leerTodo(hogarFila.entrada()).find("Exec=\"/usr/bin/rivivu-quibel\" --al-iniciar-sesion\n"),
              std::string::npos);
  }
}

// The window gives way to the icon while the welcome is on screen: the welcome then says where
// the agent is now, not where it was; once dismissed, later changes no longer touch it.
TEST_F(Delegado, LaBienvenidaSigueAlIconoQueAparece) {
  comoEnLinux();
  escritorio.presencia = plataforma::Presencia::ventanaAlFrente;
  escritorio.duranteAlerta = [this] {
    escritorio.presencia = plataforma::Presencia::bandeja;
    escritorio.estado->alCambiarPresencia();
  };
  arrancar();
  std::vector<std::string> bienvenidas;
  for (const std::string& e : escritorio.eventos()) {
    if (e.starts_with("alerta Rivivu Quibel está funcionando") || e.starts_with("alerta-cambiada ")) {
      bienvenidas.push_back(e);
    }
  }
  ASSERT_EQ(bienvenidas.size(), 2U);
  EXPECT_NE(bienvenidas[0].find("Está abierta una ventana chica"), std::string::npos) << bienvenidas[0];
  EXPECT_TRUE(bienvenidas[1].starts_with("alerta-cambiada Vas a ver una gota en la bandeja del sistema")) << bienvenidas[1];
  EXPECT_FALSE(escritorio.estado->alCambiarPresencia) << "the welcome is gone: nothing follows the icon for it";
}

// Whether `condicion` holds within 5 s of real time (the reader answers on its own queue).
template <typename F>
bool esperarQue(F condicion) {
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < limite) {
    if (condicion()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condicion();
}

// Only a tray of another kind is left: the agent executes itself again, once idle, with its
// listening socket; an exec that fails leaves it serving on the same socket, and says so.
TEST_F(Delegado, OtraBandejaReejecutaCuandoEstaLibre) {
  std::vector<bool> conEscucha;
  AppDelegate::Entorno entorno = entornoPara(escritorio, plataformaPrueba);
  entorno.reejecutarse = [&conEscucha](std::optional<sockets::Nativo> escucha) {
    conEscucha.push_back(escucha.has_value());
    return std::string("Exec format error");
  };
  agente = AppDelegate::crear(std::move(entorno));
  agente->applicationDidFinishLaunching();
  escritorio.cola.correrPendientes();
  ASSERT_TRUE(escritorio.estado->alPedirOtraBandeja);
  const std::uint16_t puerto = agente->servidor->puertoLocal();
  escritorio.estado->alPedirOtraBandeja();
  escritorio.estado->alPedirOtraBandeja();  // asked twice: one re-execution
  ASSERT_TRUE(esperarQue([&] {
    escritorio.cola.correrPendientes();
    return !conEscucha.empty();
  }));
  EXPECT_EQ(conEscucha, std::vector<bool>{true});
  EXPECT_EQ(agente->servidor->puertoLocal(), puerto) << "the service took its socket back";
  std::vector<std::string> lineas;
  for (const std::string& e : escritorio.eventos()) {
    if (e.find("bandeja") != std::string::npos && e.starts_with("anotar ")) lineas.push_back(e);
  }
  EXPECT_EQ(lineas, (std::vector<std::string>{
                        "anotar " + std::string(actualizacion::lineaOtraBandeja),
                        "anotar no se pudo reiniciar para usar la otra bandeja (Exec format error): el ícono sigue como "
                        "estaba"}));
  EXPECT_EQ(actualizacion::lineaActualizada("1.0.0", "1.0.0"),
            "reiniciado sin cerrar la sesión para usar otra bandeja del sistema (versión 1.0.0)");
}

TEST_F(Delegado, ElDesenlaceSegunUbicacionArchivoYAgente) {
  const std::string etiqueta = Inicio::etiqueta;
  const struct {
    const char* caso;
    const char* bundle;
    bool archivoAntes;
    std::optional<std::string> xpc;
    std::vector<std::string> alertas;
    bool archivoDespues;
  } filas[] = {
      {"trasladada", "/Applications/AppTranslocation/1/d/Rivivu Quibel.app", false, std::nullopt, {kMover}, false},
      {"Aplicaciones personal", "/Users/ana/Applications/Rivivu Quibel.app", false, etiqueta, {kMover}, false},
      {"fuera, con archivo", "/Users/ana/Downloads/Rivivu Quibel.app", true, etiqueta, {kMover}, true},
      {"sin archivo, a mano", kBundle, false, std::nullopt, {kBienvenida}, true},
      {"sin archivo, por el agente", kBundle, false, etiqueta, {}, true},
      {"con archivo, otro XPC_SERVICE_NAME", kBundle, true, std::string("application.com.x.1"), {kBienvenida}, true},
      {"con archivo, por el agente", kBundle, true, etiqueta, {}, true},
  };
  for (const auto& fila : filas) {
    SCOPED_TRACE(fila.caso);
    HogarTemporal hogarFila;
    EscritorioGrabador escritorioFila;
    escritorioFila.informacionPropia = escritorio.informacionPropia;
    escritorioFila.informacionPropia.rutaBundle = fila.bundle;
    if (fila.xpc) escritorioFila.variables["XPC_SERVICE_NAME"] = *fila.xpc;
    if (fila.archivoAntes) {
      std::filesystem::create_directories(hogarFila.launchAgents());
      std::FILE* f = std::fopen(hogarFila.agenteLaunchd().c_str(), "w");
      std::fputs("previo", f);
      std::fclose(f);
    }
    auto delegate = AppDelegate::crear(entornoPara(escritorioFila));
    delegate->applicationDidFinishLaunching();
    std::vector<std::string> esperadas;
    for (const std::string& a : fila.alertas) esperadas.push_back(a.starts_with("alerta ") ? a.substr(7) : a);
    EXPECT_EQ(escritorioFila.alertas(), esperadas);
    EXPECT_EQ(Inicio::activo(kMacos), fila.archivoDespues);
    if (fila.archivoAntes) {
      EXPECT_EQ(leerTodo(hogarFila.agenteLaunchd()), "previo");  // never rewritten
    }
    EXPECT_FALSE(escritorioFila.codigoTerminar.has_value());
    EXPECT_TRUE(delegate->servidor);  // the agent keeps running in every row
  }
}

TEST_F(Delegado, SiNoPuedeRegistrarseIgualDaLaBienvenida) {
  std::filesystem::create_directories(hogar.casa() / "Library");
  std::FILE* f = std::fopen(hogar.launchAgents().c_str(), "w");  // a file where the folder must go
  std::fclose(f);
  arrancar();
  EXPECT_EQ(alertas(), std::vector<std::string>{kBienvenida});
  EXPECT_FALSE(Inicio::activo(kMacos));
  // The failure is in the log, with its reason.
  const std::vector<std::string> eventos = escritorio.eventos();
  const std::string linea = std::string("anotar ") + textos::lineaInicioFallido + " (";
  EXPECT_EQ(std::count_if(eventos.begin(), eventos.end(),
                          [&](const std::string& e) { return e.starts_with(linea) && e.ends_with(")"); }),
            1);
}

TEST_F(Delegado, ApagadoEnElMenuYAbiertaDeNuevoAManoSeVuelveARegistrar) {
  arrancar();
  ASSERT_TRUE(Inicio::activo(kMacos));
  escritorio.elegir(5);  // off
  ASSERT_FALSE(Inicio::activo(kMacos));
  agente.reset();  // quit

  EscritorioGrabador otra;
  otra.informacionPropia = escritorio.informacionPropia;
  auto segunda = AppDelegate::crear(entornoPara(otra));
  segunda->applicationDidFinishLaunching();
  EXPECT_TRUE(Inicio::activo(kMacos));
  EXPECT_EQ(otra.alertas(), std::vector<std::string>{kBienvenida});
}

TEST_F(Delegado, ElMenuConSusSieteLineas) {
  escritorio.variables["XPC_SERVICE_NAME"] = Inicio::etiqueta;  // no alert
  arrancar();
  ASSERT_NE(escritorio.estado, nullptr);
  EXPECT_EQ(escritorio.estado->tooltip, "Rivivu Quibel");
  const auto& items = escritorio.estado->menu->items;
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0]->titulo, "Rivivu Quibel 9.9.9");
  EXPECT_EQ(items[1], agente->estadoItem);
  EXPECT_EQ(items[1]->titulo, "Esperando el medidor");
  EXPECT_EQ(items[1]->titulo, escritorio.estado->descripcion);  // the state line and the icon agree
  EXPECT_TRUE(items[2]->separador);
  EXPECT_EQ(items[3]->titulo, "Abrir rivivu.tarsen.com");
  EXPECT_EQ(items[3]->tecla, "o");
  EXPECT_EQ(items[3]->accion, Accion::abrirPagina);
  EXPECT_EQ(items[4], agente->inicioItem);
  EXPECT_TRUE(items[4]->marcado);  // the file was written at start
  EXPECT_TRUE(items[5]->separador);
  EXPECT_EQ(items[6]->titulo, "Salir");
  EXPECT_EQ(items[6]->tecla, "q");
  EXPECT_EQ(items[6]->accion, Accion::terminar);
  // Lines 4 and 5 go to the delegate; the others have no target.
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]->conDestino, i == 3 || i == 4) << "line " << i + 1;
    if (items[i]->conDestino) {
      EXPECT_EQ(items[i]->destino.lock(), agente);
    }
  }
}

TEST_F(Delegado, LasAccionesDelMenu) {
  escritorio.variables["XPC_SERVICE_NAME"] = Inicio::etiqueta;
  arrancar();
  const std::size_t antes = escritorio.eventos().size();
  escritorio.elegir(1);  // information lines do nothing
  escritorio.elegir(2);
  EXPECT_EQ(escritorio.eventos().size(), antes);
  escritorio.elegir(4);
  EXPECT_EQ(escritorio.eventos().back(), "url https://rivivu.tarsen.com");
  escritorio.elegir(7);
  EXPECT_EQ(escritorio.eventos().back(), "terminar 0");
}

TEST_F(Delegado, ElInterruptorDeInicioSigueAlArchivo) {
  escritorio.informacionPropia.rutaBundle = "/Users/ana/Downloads";  // the start does not write it
  arrancar();
  auto* inicio = static_cast<EscritorioGrabador::Item*>(agente->inicioItem.get());
  ASSERT_FALSE(Inicio::activo(kMacos));
  EXPECT_FALSE(inicio->marcado);
  const std::size_t alertasAntes = alertas().size();
  // What the system shows once a package upgrade has renamed a new binary over the running one:
  // the file names the executable of this start all the same.
  escritorio.informacionPropia.rutaEjecutable = "/usr/lib/otra/Rivivu Quibel (deleted)";

  escritorio.elegir(5);  // on, even from outside the install location
  EXPECT_TRUE(Inicio::activo(kMacos));
  EXPECT_TRUE(inicio->marcado);
  EXPECT_NE(leerTodo(hogar.agenteLaunchd()).find(kEjecutable), std::string::npos);
  EXPECT_EQ(leerTodo(hogar.agenteLaunchd()).find("deleted"), std::string::npos);

  escritorio.elegir(5);  // off
  EXPECT_FALSE(Inicio::activo(kMacos));
  EXPECT_FALSE(inicio->marcado);
  EXPECT_EQ(alertas().size(), alertasAntes);  // no alert from either branch
  for (const std::string& e : escritorio.eventos()) {
    EXPECT_FALSE(e.starts_with("anotar ") && e.find("inicio de") == std::string::npos) << e;
  }
}

TEST_F(Delegado, ElInterruptorQueFallaDejaLaMarcaComoEstaba) {
  escritorio.informacionPropia.rutaBundle = "/Users/ana/Downloads";
  escritorio.informacionPropia.rutaEjecutable.reset();  // the platform gives no executable path
  arrancar();
  auto* inicio = static_cast<EscritorioGrabador::Item*>(agente->inicioItem.get());
  escritorio.elegir(5);
  EXPECT_FALSE(Inicio::activo(kMacos));
  EXPECT_FALSE(inicio->marcado);

  // A folder at the file's place is no login start and cannot be written over: the mark stays off.
  std::filesystem::create_directories(hogar.agenteLaunchd() / "no-se-borra");
  agente->actualizar();
  ASSERT_FALSE(inicio->marcado);
  escritorio.elegir(5);
  EXPECT_FALSE(inicio->marcado);
}

// A toggle that cannot write the entry says so: the mark as the files give it, then one alert
// with the system's reason and what to do about it.
TEST_F(Delegado, EnLinuxElInterruptorQueNoPuedeEscribirLoDice) {
  comoEnLinux();
  escritorio.informacionPropia.rutaBundle = "/opt/otro";  // the start itself writes nothing
  const std::string revisar = "Revisá que la carpeta " + hogar.autostart().string() +
                              " sea tuya y que puedas escribir en ella (si en su lugar hay un archivo, movelo a "
                              "otro lado), y volvé a elegir «Abrir al iniciar sesión».";
  const std::string encender = "No se pudo hacer que Rivivu Quibel se abra sola al entrar a tu sesión | Motivo: ";
  arrancar();
  auto* inicio = static_cast<EscritorioGrabador::Item*>(agente->inicioItem.get());
  const std::size_t antes = alertas().size();

  // A file where the autostart folder must go: no folder can be made, root or not.
  std::filesystem::create_directories(hogar.casa() / ".config");
  std::fclose(std::fopen(hogar.autostart().c_str(), "w"));
  escritorio.elegir(5);
  EXPECT_FALSE(inicio->marcado);
  ASSERT_EQ(alertas().size(), antes + 1);
  EXPECT_TRUE(alertas().back().starts_with(encender + "no se pudo crear")) << alertas().back();
  EXPECT_TRUE(alertas().back().ends_with(".\n\n" + revisar)) << alertas().back();
  EXPECT_NE(alertas().back().find(hogar.autostart().string()), std::string::npos);

  // A folder this user cannot write in (root writes anywhere, so only another user sees it).
  std::filesystem::remove(hogar.autostart());
  std::filesystem::create_directories(hogar.autostart());
  if (::geteuid() != 0) {
    std::filesystem::permissions(hogar.autostart(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    escritorio.elegir(5);
    EXPECT_FALSE(inicio->marcado);
    ASSERT_EQ(alertas().size(), antes + 2);
    EXPECT_TRUE(alertas().back().starts_with(encender)) << alertas().back();
    EXPECT_TRUE(alertas().back().ends_with(revisar)) << alertas().back();
    std::filesystem::permissions(hogar.autostart(), std::filesystem::perms::owner_all);
  }

  // Once the folder is writable again the same click turns it on, and off again, silently.
  const std::size_t escritas = alertas().size();
  escritorio.elegir(5);
  EXPECT_TRUE(inicio->marcado);
  escritorio.elegir(5);
  EXPECT_FALSE(inicio->marcado);
  EXPECT_EQ(alertas().size(), escritas);

  // No executable path: nothing to send the user to but a new start.
  escritorio.informacionPropia.rutaEjecutable.reset();
  agente = nullptr;
  arrancar();
  inicio = static_cast<EscritorioGrabador::Item*>(agente->inicioItem.get());
  const std::size_t sinRuta = alertas().size();
  escritorio.elegir(5);
  EXPECT_FALSE(inicio->marcado);
  ASSERT_EQ(alertas().size(), sinRuta + 1);
  EXPECT_EQ(alertas().back(), encender + "no se sabe la ruta del programa.\n\nCerrá Rivivu Quibel, abrila de nuevo y "
                                         "volvé a elegir «Abrir al iniciar sesión».");
}

// Turning off a login start that the system's entry gives every user writes the user's hiding
// entry; when that cannot be written the mark stays on and the alert says it.
TEST_F(Delegado, EnLinuxApagarElInicioDelSistemaQueNoSePuedeOcultarLoDice) {
  comoEnLinux();
  escritorio.informacionPropia.rutaBundle = "/opt/otro";
  std::filesystem::create_directories(hogar.sistema() / "autostart");
  {
    std::ofstream sistema(hogar.sistema() / "autostart" / "com.tarsen.rivivu-quibel.desktop");
    sistema << plataforma::contenidoInicio(kLinux, "/bin/sh");  // a program there is to run
  }
  std::filesystem::create_directories(hogar.casa() / ".config");
  std::fclose(std::fopen(hogar.autostart().c_str(), "w"));
  arrancar();
  auto* inicio = static_cast<EscritorioGrabador::Item*>(agente->inicioItem.get());
  ASSERT_TRUE(inicio->marcado);
  const std::size_t antes = alertas().size();
  escritorio.elegir(5);
  EXPECT_TRUE(inicio->marcado);
  ASSERT_EQ(alertas().size(), antes + 1);
  EXPECT_TRUE(alertas().back().starts_with(
      "No se pudo hacer que Rivivu Quibel deje de abrirse sola al entrar a tu sesión | Motivo: "))
      << alertas().back();
  bool linea = false;
  for (const std::string& e : escritorio.eventos()) linea = linea || e.starts_with("anotar no se pudo apagar el inicio");
  EXPECT_TRUE(linea);
}

TEST_F(Delegado, SinBotonElIconoQuedaPeroLaLineaDeEstadoSigue) {
  escritorio.itemConBoton = false;
  escritorio.variables["XPC_SERVICE_NAME"] = Inicio::etiqueta;
  arrancar();
  for (const std::string& e : escritorio.eventos()) {
    EXPECT_FALSE(e.starts_with("imagen") || e.starts_with("tooltip")) << e;
  }
  EXPECT_EQ(escritorio.estado->menu->items[1]->titulo, "Esperando el medidor");
  EXPECT_TRUE(escritorio.estado->menu->items[4]->marcado);
}

// A meter whose download waits until the test lets it finish.
struct ServicioQuieto final : usb::Servicio {
  usb::Propiedad propiedad(std::string_view) override { return {}; }
  std::uint64_t idConexion() override { return 7; }
  std::unique_ptr<usb::Interfaz> abrir() override { throw Error("usb", 1, "no se abre"); }
};

TEST_F(Delegado, CadaCambioDelLectorRefrescaElIconoPorLaColaPrincipal) {
  // The watch thread may be inside a check when the agent is dropped, keeping the reader (and
  // its use of this clock) alive a moment longer: the clock outlives the test body, and the test
  // waits until the reader is really gone.
  static RelojVirtual reloj;
  auto soltar = std::make_shared<Senal>();
  AccesoMedidor medidor{
      .buscar = [] { return std::unique_ptr<usb::Servicio>(std::make_unique<ServicioQuieto>()); },
      .idConexion = [](usb::Servicio&) { return std::uint64_t{7}; },
      .leer = [soltar](usb::Servicio&) {
        soltar->esperarPor(std::chrono::seconds(20));
        return Lectura{"ABC123", {0x03, 0x04}, reloj.ahora()};
      },
  };
  escritorio.variables["XPC_SERVICE_NAME"] = Inicio::etiqueta;
  crear(0, std::move(medidor), &reloj);
  agente->applicationDidFinishLaunching();

  // Drives the virtual clock and the main queue until the icon shows `simbolo`.
  const auto hasta = [&](const char* simbolo) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (escritorio.estado->simbolo != simbolo && std::chrono::steady_clock::now() < limite) {
      reloj.avanzar(0.25);
      escritorio.cola.correrPendientes();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return escritorio.estado->simbolo == simbolo;
  };
  ASSERT_TRUE(hasta(simbolos::leyendo));
  EXPECT_EQ(escritorio.estado->descripcion, "Leyendo el medidor…");
  EXPECT_EQ(agente->estadoItem.get() == escritorio.estado->menu->items[1].get(), true);
  EXPECT_EQ(escritorio.estado->menu->items[1]->titulo, "Leyendo el medidor…");
  soltar->levantar();
  ASSERT_TRUE(hasta(simbolos::lista));
  EXPECT_EQ(escritorio.estado->menu->items[1]->titulo, escritorio.estado->descripcion);
  const std::weak_ptr<Rivivu> lector = agente->rivivu;
  agente.reset();
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!lector.expired() && std::chrono::steady_clock::now() < limite) {
    reloj.avanzar(0.25);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(lector.expired());
}

}  // namespace
}  // namespace rq

namespace rq {
namespace {

TEST_F(Delegado, ReejecutadaPorUnaActualizacionNoSaludaYAnotaLasDosVersiones) {
  // Installed and started by hand, with the login start off: a first start would greet and
  // write the login file; one re-executed by an upgrade does neither, and logs both versions.
  comoEnLinux();
  escritorio.variables[actualizacion::marca] = "9.9.8";
  arrancar();
  EXPECT_EQ(alertas(), std::vector<std::string>{});
  EXPECT_FALSE(Inicio::activo(kLinux));
  const std::vector<std::string> eventos = escritorio.eventos();
  const auto inicio = std::find(eventos.begin(), eventos.end(), std::string("anotar ") + textos::lineaInicio + "9.9.9");
  ASSERT_NE(inicio, eventos.end());
  ASSERT_NE(inicio + 1, eventos.end());
  EXPECT_EQ(*(inicio + 1), "anotar " + actualizacion::lineaActualizada("9.9.8", "9.9.9"));
  // The HTTP service is up all the same.
  ASSERT_NE(agente->servidor, nullptr);
}

}  // namespace
}  // namespace rq
