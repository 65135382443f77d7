#include "app/programa.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/actualizacion.h"
#include "app/app_delegate.h"
#include "app/decisiones.h"
#include "app/pregunta_estado.h"
#include "app/senales.h"
#include "app/sin_pantalla.h"
#include "log/registro.h"
#include "platform/archivos.h"
#include "platform/bucle.h"
#include "platform/configuracion.h"
#include "platform/descriptores.h"
#include "server/red.h"
#include "platform/dueno_socket.h"
#include "platform/plataforma.h"
#include "platform/sockets.h"
#include "reader/rivivu.h"

#if defined(_WIN32)
#include "escritorio_win.h"
#endif
#if RQ_CON_GUI && !RQ_BANDEJA_ENLAZADA
#include <dlfcn.h>
#endif
#if RQ_CON_GUI
#include <filesystem>
#include <string>
#include <vector>

#include "escritorio_qt.h"
#endif

namespace rq {

Escritorio* app = nullptr;
std::shared_ptr<AppDelegate> delegado;

namespace {

// The most connections the HTTP service holds open: from the descriptor limit that
// prepararDescriptores() put in force.
std::size_t maxConexiones = red::Escucha::maxAbiertasPorDefecto;

#if RQ_CON_GUI
// The tray module: next to the executable, else where this build tree made it (only for a
// binary of this build tree), else where it is installed.
std::unique_ptr<Escritorio> escritorioConPantalla(const char* programa, Sistema& sistema,
                                                 const std::optional<std::string>& plataformas) {
  if (!plataformas) return nullptr;
#if RQ_BANDEJA_ENLAZADA
  // Linked in (macOS, where the menu bar is always there): nothing to load.
  return std::unique_ptr<Escritorio>(rq_escritorio_qt(programa, plataformas->c_str(), &sistema));
#else
  std::vector<std::filesystem::path> candidatos;
  if (const auto ejecutable = sistema.informacion().rutaEjecutable) {
    candidatos.push_back(std::filesystem::path(*ejecutable).parent_path() / RQ_MODULO_BANDEJA);
    if (ejecutable->starts_with(RQ_ARBOL_COMPILACION)) {
      candidatos.push_back(std::filesystem::path(RQ_DIR_MODULO_COMPILADO) / RQ_MODULO_BANDEJA);
    }
  }
  candidatos.push_back(std::filesystem::path(RQ_DIR_MODULO_INSTALADO) / RQ_MODULO_BANDEJA);
  std::string motivo = "no está instalado";
  for (const auto& ruta : candidatos) {
    if (!std::filesystem::exists(ruta)) continue;
    void* modulo = ::dlopen(ruta.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (modulo == nullptr) {
      motivo = ::dlerror();
      continue;
    }
    // Never closed: the desktop's code must stay for the whole run.
    const auto fabrica = reinterpret_cast<RqFabricaEscritorioQt>(::dlsym(modulo, RQ_ESCRITORIO_QT_SIMBOLO));
    if (fabrica == nullptr) {
      motivo = ::dlerror();
      continue;
    }
    return std::unique_ptr<Escritorio>(fabrica(programa, plataformas->c_str(), &sistema));
  }
  std::fprintf(stderr, "Rivivu Quibel: no se pudo cargar la bandeja (%s); sigue sin pantalla.\n", motivo.c_str());
  return nullptr;
#endif
}
#endif

// Who listens on `puerto` of 127.0.0.1 when the HTTP service finds it taken: the socket's owner
// with the login name it resolves to, and the program when the system lets this user see it.
std::optional<OcupantePuerto> quienEscucha(std::uint16_t puerto) {
  const std::optional<dueno::Escuchante> escuchante = dueno::deEscucha(puerto);
  if (!escuchante) return std::nullopt;
  OcupantePuerto ocupante;
  ocupante.usuario = escuchante->uid;
  ocupante.nombreUsuario = dueno::nombreDeCuenta(escuchante->uid);
  if (!escuchante->programa.empty()) ocupante.programa = escuchante->programa;
  return ocupante;
}

// The meter as the reader sees it: absent while `usar` is false (another session is at the
// screen, and the meter is its user's).
AccesoMedidor conPermiso(AccesoMedidor medidor, std::shared_ptr<std::atomic<bool>> usar) {
  medidor.buscar = [buscar = std::move(medidor.buscar), usar = std::move(usar)]() -> std::unique_ptr<usb::Servicio> {
    if (!usar->load()) return nullptr;
    return buscar();
  };
  return medidor;
}

// The application object: the tray where a display can be opened, headless otherwise. When a
// display was asked for and none could be opened (no Qt plugin for it, a display that is not
// there), the log says so, and so does every alert, which nobody saw. Headless, the main queue is
// the loop of the small watchers.
struct Aplicacion {
  std::unique_ptr<Escritorio> escritorio;
  bool conPantalla = false;
  std::optional<std::string> pantallaFallida;  // the Qt platforms tried, when none opened
};
Aplicacion abrirAplicacion(const char* programa, SistemaPropio& sistema) {
  Aplicacion aplicacion;
#if defined(_WIN32)
  // A user's session on Windows has its notification area: the Win32 desktop, which quits for an
  // installer once the reader is idle. Where no window can be made (no desktop in the session),
  // headless.
  aplicacion.escritorio = win::crearEscritorio({
      .ocupacion =
          [] {
            if (!delegado) return actualizacion::Situacion{};
            return actualizacion::ocupacion(delegado->rivivu->resumen(), delegado->rivivu->pedidosEnEspera());
          },
      .anotar = [](const std::string& texto) { Registro::anotar(texto); },
  });
  aplicacion.conPantalla = aplicacion.escritorio != nullptr;
  (void)programa;
  (void)sistema;
#elif RQ_CON_GUI
  const std::optional<std::string> plataformas =
      plataformasQt(plataforma::activa(), sistema.entorno("DISPLAY"), sistema.entorno("WAYLAND_DISPLAY"),
                    sistema.entorno("QT_QPA_PLATFORM"));
  aplicacion.escritorio = escritorioConPantalla(programa, sistema, plataformas);
  aplicacion.conPantalla = aplicacion.escritorio != nullptr;
  if (plataformas && !aplicacion.conPantalla) aplicacion.pantallaFallida = plataformas;
#else
  (void)programa;
  (void)sistema;
#endif
  if (!aplicacion.escritorio) {
    aplicacion.escritorio = std::make_unique<EscritorioSinPantalla>(
        bucleComun(), aplicacion.pantallaFallida ? [](const std::string& texto) { Registro::anotar(texto); }
                                                 : std::function<void(const std::string&)>());
  }
  return aplicacion;
}

// SIGTERM, SIGINT and SIGHUP quit as "Salir" does, on the main thread; the log says which. The
// line is written there too, just before the quit: a signal that comes while the start is still
// queued (the port already listens) must not leave the start's line after it.
void terminarConSenales() {
  static senales::Fin fin(bucleComun(), [](int senal) {
    app->principal().async([nombre = senales::nombre(senal)] {
      Registro::anotar("fin por " + nombre);
      app->terminar(0);
    });
  });
}

// The log makes its own folder, private, with its first line (log/registro.h); what the start
// has to say about the display goes there first.
void prepararRegistro(const std::optional<std::string>& pantallaFallida) {
  if (pantallaFallida) Registro::anotar("no se pudo abrir la pantalla (se probó " + *pantallaFallida + "): sigue sin pantalla");
}

void crearDelegado(usb::Bus& bus, std::optional<sockets::Nativo> escuchaHeredada,
                   std::optional<sockets::Nativo> escuchaTemprana) {
  auto usarMedidor = std::make_shared<std::atomic<bool>>(true);
  delegado = AppDelegate::crear({
      .escritorio = app,
      .medidor = conPermiso(AccesoMedidor::sobre(bus, relojReal()), usarMedidor),
      .reloj = &relojReal(),
      .anotar = [](const std::string& texto) { Registro::anotar(texto); },
      .maxConexiones = maxConexiones,
      .plataforma = &plataforma::activa(),
      .quienEscucha = quienEscucha,
      // An agent answers at once; a second is plenty on a busy computer, and the alert waits for it.
      .esAgente = [](std::uint16_t puerto) { return esAgenteEnPuerto(puerto, PAGINA, std::chrono::seconds(1)); },
      .usuario = dueno::propio(),
      .usarMedidor = usarMedidor,
      .escuchaHeredada = escuchaHeredada,
      .escuchaTemprana = escuchaTemprana,
      // Another kind of tray came: the same executable again, as an upgrade runs the new one.
      .reejecutarse = [](std::optional<sockets::Nativo> escucha) -> std::string {
        const std::optional<std::string> ejecutable = aplicacion::propia().rutaEjecutable;
        if (!ejecutable) return "no se sabe la ruta del programa";
        Registro::bitacora().esperarEscrituras(2.0);
        return actualizacion::reejecutar(*ejecutable, versionApp, escucha);
      },
  });
}

// `tarea` on the main thread, waited for: the checks run on the loop of the small watchers,
// which is the main thread headless and a thread of its own beside a desktop. When the main
// thread does not take it within a few seconds (a modal alert open, say), it is dropped and
// never runs.
std::string enElPrincipal(bool conPantalla, std::function<std::string()> tarea) {
  if (!conPantalla) return tarea();
  struct Espera {
    std::mutex mutex;
    std::condition_variable listo;
    std::optional<std::string> resultado;
    bool abandonada = false;
  };
  auto espera = std::make_shared<Espera>();
  app->principal().async([espera, tarea = std::move(tarea)] {
    {
      std::lock_guard l(espera->mutex);
      if (espera->abandonada) return;
    }
    // Only returns when the exec failed; then the loop's thread still waits.
    std::string resultado = tarea();
    std::lock_guard l(espera->mutex);
    espera->resultado = std::move(resultado);
    espera->listo.notify_all();
  });
  std::unique_lock l(espera->mutex);
  if (!espera->listo.wait_for(l, std::chrono::seconds(5), [&] { return espera->resultado.has_value(); })) {
    espera->abandonada = true;
    return "la ventana principal no atendió a tiempo";
  }
  return *espera->resultado;
}

// An upgrade of the installed executable takes effect as soon as the agent is idle, where the
// system replaces it in place. The listening socket passes to the new image.
void vigilarActualizaciones(SistemaPropio& sistema, bool conPantalla) {
  const std::optional<std::string> ejecutable = sistema.informacion().rutaEjecutable;
  if (!ejecutable) return;
  static std::unique_ptr<actualizacion::Actualizador> actualizador = actualizacion::Actualizador::crear({
      .ejecutable = *ejecutable,
      .imagen = {},
      .sello = actualizacion::sello(*ejecutable),
      .resumen = [] { return delegado->rivivu->resumen(); },
      .pedidos = [](std::function<void(std::size_t)> respuesta) { delegado->rivivu->pedidosEnEspera(std::move(respuesta)); },
      .anotar = [](const std::string& texto) { Registro::anotar(texto); },
      .reejecutar =
          [conPantalla](const std::string& ruta) {
            // The lines so far reach the file before the image is replaced.
            Registro::bitacora().esperarEscrituras(2.0);
            return enElPrincipal(conPantalla, [ruta] {
              return delegado->reejecutar([&ruta](std::optional<sockets::Nativo> escucha) {
                return actualizacion::reejecutar(ruta, versionApp, escucha);
              });
            });
          },
      .probar = {},
      .reloj = &relojReal(),
      .bucle = &bucleComun(),
  });
}

// The process ends here. Nothing is torn down: the watch thread may be blocked in a download and
// the objects live until the process ends. Only the log's pending lines are let out, for a short
// while at most: a disk that hangs must not keep the agent from quitting.
[[noreturn]] void salir(int codigo) {
  Registro::bitacora().esperarEscrituras(2.0);
  std::fflush(nullptr);
  std::_Exit(codigo);
}

}  // namespace

void noPudoIniciar(const std::string& motivo) {
  const std::string linea = std::string(textos::noPudoIniciar) + ": " + motivo;
  std::fprintf(stderr, "%s\n", linea.c_str());
  Registro::anotar(linea);
  Registro::bitacora().esperarEscrituras(2.0);
}

bool prepararDescriptores() {
  const std::optional<std::uint64_t> limite = descriptores::elevarLimite();
  maxConexiones = red::Escucha::maxAbiertasPara(limite);
  if (!limite || *limite >= descriptores::minimo) return true;
  noPudoIniciar("el sistema le deja tener solo " + std::to_string(*limite) +
                " archivos abiertos a la vez, y necesita al menos " + std::to_string(descriptores::minimo) +
                " (ulimit -n)");
  return false;
}

void ejecutarAgente(const char* programa, usb::Bus& bus) {
  senales::prepararProceso();
  versionApp = versionDesde(aplicacion::propia());
  PAGINA = configuracion::pagina;
  // The program says below who runs the loop of the small watchers: until then its timers wait.
  bucleComun().reservar();
  // Read once, before anything this process starts could see it.
  const std::optional<sockets::Nativo> escuchaHeredada = actualizacion::tomarEscuchaHeredada();
  // The port listens before the desktop is set up (tens of milliseconds with a display): a page
  // that calls meanwhile waits in its backlog instead of being refused. What becomes of it is
  // the startup sequence's to say, once it knows whether this agent serves (app_delegate.h).
  const std::optional<sockets::Nativo> escuchaTemprana =
      escuchaHeredada ? std::nullopt : Servidor::reservarPuerto();

  static SistemaPropio sistema(bucleComun());
  static Aplicacion aplicacion = abrirAplicacion(programa, sistema);
  app = aplicacion.escritorio.get();
  // What escapes a task of any loop is written to the activity log (see the failure policy in
  // platform/cola.h).
  instalarAvisoDeFallo([](const std::string& linea) { Registro::anotar(linea); });
  terminarConSenales();
  prepararRegistro(aplicacion.pantallaFallida);
  crearDelegado(bus, escuchaHeredada, escuchaTemprana);
  vigilarActualizaciones(sistema, aplicacion.conPantalla);

  // The startup sequence runs once the event loop is up ("launching has finished"). Headless the
  // main loop is the loop of the small watchers; beside a desktop's event loop that one gets a
  // thread of its own.
  app->principal().async([] { delegado->applicationDidFinishLaunching(); });
  if (aplicacion.conPantalla) bucleComun().correrEnHilo();
  const int codigo = app->correr();
  // A later start must not find a socket that nobody answers any more.
  sistema.dejarDeEscuchar();
  salir(codigo);
}

}  // namespace rq
