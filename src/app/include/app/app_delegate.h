// The application delegate: the shell's one object. It owns the reader and, from start-up on, the
// HTTP service; runs the startup sequence once the event loop is up; builds and refreshes the
// status item and its menu; carries out the menu's actions; and shows the startup alerts.
//
// Everything here runs on the main thread, where the delegate is made: its own state is the main
// thread's (RQ_DE_LA_COLA, checked by the clang preset; the public methods assert that they run
// there, debug builds at run time too). The reader's change callback reaches actualizar() through
// the main queue and holds the delegate weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/decisiones.h"
#include "app/escritorio.h"
#include "app/sesion.h"
#include "platform/configuracion.h"
#include "platform/exclusion.h"
#include "platform/plataforma.h"
#include "platform/relevo.h"
#include "reader/rivivu.h"
#include "server/servidor.h"

namespace rq {

class AppDelegate final : public DestinoMenu, public std::enable_shared_from_this<AppDelegate> {
 public:
  // What the delegate works with. The program gives the real desktop, the meter over the real
  // USB bus, the real clock, the activity log and port 47823; tests give their own.
  struct Entorno {
    Escritorio* escritorio = nullptr;
    AccesoMedidor medidor;
    Reloj* reloj = nullptr;
    std::function<void(const std::string&)> anotar;
    std::uint16_t puerto = Servidor::puerto;
    // The most connections the HTTP service holds open at once: the program derives it from the
    // descriptor limit in force (red::Escucha::maxAbiertasPara).
    std::size_t maxConexiones = red::Escucha::maxAbiertasPorDefecto;
    // What differs on this platform: the install location, the login start, its texts.
    const plataforma::Descripcion* plataforma = &plataforma::activa();
    // Who listens on a port that the HTTP service found taken; none: not asked.
    std::function<std::optional<OcupantePuerto>(std::uint16_t puerto)> quienEscucha;
    // Whether what listens there is an agent of this program (esAgenteEnPuerto); asked only of
    // another user's listener; none: not asked.
    std::function<std::optional<bool>(std::uint16_t puerto)> esAgente;
    // This process's user, to tell another user's listener from one's own.
    dueno::Usuario usuario{};
    // Cleared while another session is at the screen (sesion.h); `medidor` must then find no
    // meter (the program wraps its bus so). None: the reader is never held back.
    std::shared_ptr<std::atomic<bool>> usarMedidor;
    // The listening socket an earlier image of the agent left open across an upgrade's exec:
    // the HTTP service takes it instead of binding, so the port was never free. Checked first
    // (a TCP socket listening on 127.0.0.1:`puerto`); one that is not is left alone and the
    // service binds as usual.
    std::optional<sockets::Nativo> escuchaHeredada;
    // The port, listening already: bound by the program at its very start, before the desktop
    // is set up, so that a page that calls meanwhile waits in its backlog instead of being
    // refused. It was free then, so no agent of this computer held it. The startup sequence
    // makes it the service's listener where this agent serves; where another session's agent
    // is the one at the screen it is offered to that one as a session going behind offers its
    // listener, never closed under it; a second instance closes it before it says so.
    std::optional<sockets::Nativo> escuchaTemprana;
    // Executes this program again in this process (with the listening socket, as an upgrade
    // does); returns why not when it could not. None: the agent never re-executes itself.
    std::function<std::string(std::optional<sockets::Nativo> escucha)> reejecutarse;
  };

  // Construction: the reader (not started), no service, no status item, the state line and the
  // login toggle. Touches nothing else.
  static std::shared_ptr<AppDelegate> crear(Entorno entorno);

  // The startup sequence; run once on the main thread when the event loop is up: one instance
  // only, the status item and its menu, the start line, following the reader and the session,
  // the watch loop, the HTTP service, the item shown and the first refresh; then, unless this is
  // an upgrade's re-execution, the install location, the login start and the welcome. A step
  // that fails says so and ends the agent (or, out of place, stops there).
  void applicationDidFinishLaunching();
  // Menu actions.
  void abrirPagina();
  void alternarInicio();
  // A modal alert, in front of other applications.
  void avisar(const std::string& mensaje, const std::string& informativo);
  // Brings the icon, its description, the state line and the login check mark up to date.
  void actualizar();

  void ejecutar(Accion accion) override;

  // An upgrade's re-execution, on the main thread: the HTTP service gives up its listening
  // socket still listening (peers that come meanwhile wait in its backlog), `ejecutar` gets it
  // (it replaces the process, or returns why not), and when it returns the service takes the
  // socket back. Gives what `ejecutar` returned.
  std::string reejecutar(const std::function<std::string(std::optional<sockets::Nativo> escucha)>& ejecutar);

  const std::shared_ptr<Rivivu> rivivu;
  std::shared_ptr<Servidor> servidor;
  std::unique_ptr<ItemEstado> item;
  const std::shared_ptr<ItemMenu> estadoItem;
  const std::shared_ptr<ItemMenu> inicioItem;

 private:
  explicit AppDelegate(Entorno entorno);
  // The steps of the startup sequence, in order, on the main thread. Those that return false
  // ended it.
  bool esLaUnicaInstancia() RQ_EN_LA_COLA(principal_);
  void construirMenu() RQ_EN_LA_COLA(principal_);
  std::optional<std::string> anotarInicio() RQ_EN_LA_COLA(principal_);
  void seguirAlLectorYALaSesion() RQ_EN_LA_COLA(principal_);
  bool iniciarServicio() RQ_EN_LA_COLA(principal_);
  // Listens with `escucha`, handed over by `deQuien` (said in the log when it does not serve).
  bool tomarEscucha(sockets::Nativo escucha, const std::string& deQuien) RQ_EN_LA_COLA(principal_);
  bool enSuLugar() RQ_EN_LA_COLA(principal_);
  void inicioYBienvenida() RQ_EN_LA_COLA(principal_);
  // What the HTTP service's failed start was, and who holds its port when it was taken; with
  // `preguntarSiEsAgente`, also whether another user's holder is an agent (an HTTP question that
  // may wait up to its limit).
  FallaServicio fallaServicio(const std::exception& error, bool preguntarSiEsAgente = true) const;
  // Writes the login start file naming this start's executable; a failure goes to the log.
  // Whether the file was written.
  bool activarInicio() RQ_EN_LA_COLA(principal_);
  // The session at the screen changed (sesion.h): listen or let go, read or not.
  void cambioDeSesion(bool activa) RQ_EN_LA_COLA(principal_);
  void aplicarSesion() RQ_EN_LA_COLA(principal_);
  void avisarSiEsAjeno(const std::exception& error) RQ_EN_LA_COLA(principal_);
  // The status item can only use a tray of another kind: re-execute once nothing would be lost.
  void cambiarDeBandeja() RQ_EN_LA_COLA(principal_);
  void probarCambioDeBandeja() RQ_EN_LA_COLA(principal_);
  // The listener handed over between this seat's agents (platform/relevo.h).
  std::optional<std::string> nombreRelevo() RQ_EN_LA_COLA(principal_);
  void soltarPuerto() RQ_EN_LA_COLA(principal_);
  // Offers `escucha`, still listening, to the agent of the session at the screen (closed where
  // it cannot be offered, or when nobody takes it in time).
  void ofrecer(sockets::Nativo escucha) RQ_EN_LA_COLA(principal_);
  // The early listener, closed: this agent does not serve.
  void cerrarTemprana() RQ_EN_LA_COLA(principal_);
  bool tomarRelevo() RQ_EN_LA_COLA(principal_);
  // How long the agent coming to the screen waits for the other's listener, main thread held.
  static constexpr int kEsperaRelevoMs = 1000;
  // How long the agent behind offers its listener before it closes it, as it did before.
  static constexpr double kPlazoOfertaS = 3.0;

  Entorno entorno_;
  Escritorio& escritorio_;
  HiloDeCola principal_;  // the thread that made the delegate: the main thread
  aplicacion::Informacion informacion_ RQ_DE_LA_COLA(principal_);  // this start's, taken once by the startup sequence
  // The hand-over between sessions.
  sesion::Papel papel_ RQ_DE_LA_COLA(principal_) = sesion::Papel::ajeno;
  bool escuchando_ RQ_DE_LA_COLA(principal_) = false;    // the service listens on the port
  bool puertoTomado_ RQ_DE_LA_COLA(principal_) = false;  // the last try to listen found the port held
  bool puertoAjeno_ RQ_DE_LA_COLA(principal_) = false;   // by something that is no agent of this seat
  bool cambioDeBandeja_ RQ_DE_LA_COLA(principal_) = false;  // a re-execution for another tray is waiting
  int intentos_ RQ_DE_LA_COLA(principal_) = 0;           // tries since the port was last had
  std::uint64_t generacion_ RQ_DE_LA_COLA(principal_) = 0;  // a retry runs only if nothing changed since it was set
  std::shared_ptr<relevo::Oferta> oferta_ RQ_DE_LA_COLA(principal_);  // the listener offered while behind
};

// Values set once at program entry and never changed afterwards, which the delegate reads (the
// application object and the delegate itself are the program entry's: programa.h).
extern std::string versionApp;  // the short version, "dev" when absent
extern std::string PAGINA;      // the page's URL: https, scheme and host

}  // namespace rq
