#include "app/app_delegate.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <utility>

#include "app/actualizacion.h"
#include "app/decisiones.h"
#include "app/inicio.h"
#include "app/presencia.h"
#include "app/sesion.h"
#include "platform/aplicacion.h"
#include "platform/bucle.h"
#include "platform/error.h"
#include "platform/relevo.h"
#include "platform/sockets.h"

namespace rq {

std::string versionApp = "dev";
std::string PAGINA = configuracion::pagina;

std::shared_ptr<AppDelegate> AppDelegate::crear(Entorno entorno) {
  return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(entorno)));
}

AppDelegate::AppDelegate(Entorno entorno)
    : rivivu(Rivivu::crear({std::move(entorno.medidor), entorno.reloj, &entorno.escritorio->principal(),
                            entorno.anotar})),
      estadoItem(entorno.escritorio->crearItemMenu("", Accion::ninguna, "")),
      inicioItem(entorno.escritorio->crearItemMenu(textos::abrirAlIniciar, Accion::alternarInicio, "")),
      entorno_(std::move(entorno)),
      escritorio_(*entorno_.escritorio) {}

void AppDelegate::applicationDidFinishLaunching() {
  principal_.afirmar();
  // Taken once: the login start names the executable of this start, whatever happens to the
  // file later (a package upgrade renames a new one over it).
  informacion_ = escritorio_.informacion();
  if (!esLaUnicaInstancia()) return;
  construirMenu();
  const std::optional<std::string> versionAnterior = anotarInicio();
  seguirAlLectorYALaSesion();
  rivivu->iniciar();
  if (!iniciarServicio()) return;
  if (item) {
    item->setAlPedirOtraBandeja([debil = weak_from_this()] {
      if (const auto delegate = debil.lock()) {
        delegate->principal_.afirmar();
        delegate->cambiarDeBandeja();
      }
    });
    item->mostrar();
  }
  if (!escuchando_) aplicarSesion();
  // The first refresh shows the reader's real state.
  actualizar();
  // Re-executed by an upgrade: the start of this session already did the rest, welcome included.
  if (versionAnterior) return;
  if (!enSuLugar()) return;
  inicioYBienvenida();
}

// One instance only. Nothing has been started yet, and nothing is. When nobody can tell
// whether another instance runs, starting a second HTTP service and log writer is worse than not
// starting: say so and end.
bool AppDelegate::esLaUnicaInstancia() {
  std::size_t instancias = 0;
  try {
    instancias = escritorio_.instancias(informacion_.identificador);
  } catch (const std::exception& error) {
    cerrarTemprana();
    entorno_.anotar(lineaSinCandado(error.what()));
    avisar(textos::noPudoIniciar, textos::sinCandadoInfo);
    escritorio_.terminar(1);
    return false;
  }
  if (!otraInstancia(instancias)) return true;
  // The running agent serves, or will: the port is not held for as long as the alert is read.
  cerrarTemprana();
  // What the running agent shows is its own to say: its answer to this start's call, or, when it
  // gave none in time, a text that claims no place.
  // A display named for this start (the rule the program entry follows to open one).
  const bool conPantalla =
      plataformasQt(*entorno_.plataforma, escritorio_.entorno("DISPLAY"), escritorio_.entorno("WAYLAND_DISPLAY"))
          .has_value();
  avisar(textos::yaFunciona,
         textos::yaFuncionaInfo(*entorno_.plataforma,
                                escritorio_.presenciaDelOtro().value_or(plataforma::Presencia::desconocida),
                                conPantalla));
  escritorio_.terminar(0);
  return false;
}

// The start line; after an upgrade in place, a second one with both versions. Gives the
// version replaced, if this start is such a re-execution.
std::optional<std::string> AppDelegate::anotarInicio() {
  entorno_.anotar(std::string(textos::lineaInicio) + versionApp);
  std::optional<std::string> versionAnterior =
      actualizacion::versionAnterior([this](const char* nombre) { return escritorio_.entorno(nombre); });
  if (versionAnterior) entorno_.anotar(actualizacion::lineaActualizada(*versionAnterior, versionApp));
  return versionAnterior;
}

// Every change of the reader's state refreshes the menu; in place before the reader starts.
// Where the session manager tells which session is at the screen, only that one's agent serves
// and reads; known before the reader starts, so an agent in the background never downloads what
// belongs to the user at the screen.
void AppDelegate::seguirAlLectorYALaSesion() {
  rivivu->setAlCambiar([debil = weak_from_this()] {
    if (const auto delegate = debil.lock()) delegate->actualizar();
  });
  papel_ = sesion::papel(escritorio_.seguirSesion([debil = weak_from_this()](bool activa) {
    if (const auto delegate = debil.lock()) {
      delegate->principal_.afirmar();
      delegate->cambioDeSesion(activa);
    }
  }));
  if (entorno_.usarMedidor) entorno_.usarMedidor->store(sesion::conducta(papel_, false).leer);
}

// The HTTP service. Without it the agent is of no use to the page: say so, with who holds its
// port when that is what failed, and end. The status item was never shown. An agent that takes
// part in the hand-over between sessions waits for the port instead.
bool AppDelegate::iniciarServicio() {
  try {
    servidor = Servidor::crear(rivivu, versionApp, entorno_.puerto, entorno_.anotar, entorno_.maxConexiones);
    // The earlier image held the port: it was listening, so this session's agent listens.
    if (entorno_.escuchaHeredada && tomarEscucha(*entorno_.escuchaHeredada, "la escucha que dejó la versión anterior")) {
      return true;
    }
    // The port bound at the start is what a first try to listen would have given: taken by the
    // agent that serves; offered, still listening, by one behind another session.
    const sesion::Conducta conducta = sesion::conducta(papel_, false);
    if (const std::optional<sockets::Nativo> temprana = std::exchange(entorno_.escuchaTemprana, std::nullopt)) {
      if (!conducta.escuchar) {
        ofrecer(*temprana);
        return true;
      }
      if (tomarEscucha(*temprana, "la escucha del arranque")) return true;
      sockets::cerrar(*temprana);
    }
    if (conducta.fallarSiOcupado) {
      servidor->iniciar();
      escuchando_ = true;
    }
    return true;
  } catch (const std::exception& error) {
    cerrarTemprana();
    const FallaServicio falla = fallaServicio(error);
    entorno_.anotar(lineaNoPudoIniciar(falla));
    avisar(textos::noPudoIniciar, noPudoIniciarInfo(*entorno_.plataforma, falla, entorno_.usuario));
    escritorio_.terminar(1);
    return false;
  }
}

bool AppDelegate::tomarEscucha(sockets::Nativo escucha, const std::string& deQuien) {
  try {
    servidor->iniciarCon(escucha);
  } catch (const std::exception& error) {
    entorno_.anotar(deQuien + " no sirve (" + error.what() + "): se abre el puerto");
    return false;
  }
  if (servidor->puertoLocal() != entorno_.puerto) {
    // Another port's socket is not this agent's to keep open either.
    servidor->dejarDeEscuchar();
    entorno_.anotar(deQuien + " no es la del puerto " + std::to_string(entorno_.puerto) + ": se abre el puerto");
    return false;
  }
  escuchando_ = true;
  return true;
}

std::string AppDelegate::reejecutar(const std::function<std::string(std::optional<sockets::Nativo>)>& ejecutar) {
  principal_.afirmar();
  std::optional<sockets::Nativo> escucha;
  if (escuchando_ && servidor) escucha = servidor->cederEscucha();
  const std::string error = ejecutar(escucha);
  if (escucha) {
    try {
      servidor->iniciarCon(*escucha);
    } catch (const std::exception& falla) {
      // Given up and not taken back: nobody would ever close it.
      sockets::cerrar(*escucha);
      escuchando_ = false;
      entorno_.anotar(std::string("no se pudo volver a escuchar en el puerto: ") + falla.what());
      aplicarSesion();
    }
  }
  return error;
}

// Install location: from anywhere else the login file is neither looked at nor written, and
// the user is asked to install.
bool AppDelegate::enSuLugar() {
  const plataforma::Descripcion& descripcion = *entorno_.plataforma;
  if (!plataforma::fueraDeLugar(descripcion, informacion_.rutaBundle)) return true;
  avisar(descripcion.textos.mover, descripcion.textos.moverInfo);
  return false;
}

// The login start, and the welcome on every start by hand.
void AppDelegate::inicioYBienvenida() {
  const plataforma::Descripcion& descripcion = *entorno_.plataforma;
  // Started by the login agent, or by hand.
  const bool porAgente =
      plataforma::iniciadoAlIniciarSesion(descripcion,
                                          [this](const char* nombre) { return escritorio_.entorno(nombre); }) ||
      plataforma::iniciadoAlIniciarSesion(descripcion, aplicacion::argumentos());
  const Desenlace desenlace =
      desenlaceInicio(descripcion, informacion_.rutaBundle, Inicio::activo(descripcion), porAgente);

  // A failure to register the login start is logged, shows as the check mark staying off, and
  // the welcome does not promise it. The first refresh came before the file existed: refresh
  // again, or the menu would show the login start off while it is on, and the toggle would seem
  // to do the opposite of its mark.
  if (desenlace.escribir) {
    activarInicio();
    actualizar();
  }

  // Where the agent is, and a login start only when it is in place.
  if (desenlace.bienvenida) {
    const auto texto = [this, &descripcion] {
      const plataforma::Presencia presencia = item ? item->presencia() : plataforma::Presencia::sinPantalla;
      return textos::funcionandoInfo(descripcion, presencia, Inicio::activo(descripcion), hostDe(PAGINA));
    };
    // The window gives way to the icon (or the icon to the window) while the welcome is read: the
    // welcome then says where the agent is now.
    if (item) item->setAlCambiarPresencia([this, texto] { escritorio_.cambiarAlerta(texto()); });
    avisar(textos::funcionando, texto());
    if (item) item->setAlCambiarPresencia({});
  }
}

FallaServicio AppDelegate::fallaServicio(const std::exception& error, bool preguntarSiEsAgente) const {
  FallaServicio falla;
  falla.detalle = error.what();
  if (const auto* delSistema = dynamic_cast<const Error*>(&error)) falla.codigo = delSistema->codigo();
  if (sockets::direccionEnUso(falla.codigo) && entorno_.quienEscucha) {
    if (const std::optional<OcupantePuerto> ocupante = entorno_.quienEscucha(entorno_.puerto)) {
      falla.usuarioPuerto = ocupante->usuario;
      falla.nombreUsuario = ocupante->nombreUsuario;
      falla.programa = ocupante->programa;
      if (preguntarSiEsAgente && ocupante->usuario != entorno_.usuario && entorno_.esAgente) {
        falla.agente = entorno_.esAgente(entorno_.puerto);
      }
    }
  }
  return falla;
}

// The status item and its menu.
void AppDelegate::construirMenu() {
  item = escritorio_.crearItemEstado();
  if (BotonEstado* boton = item->boton()) boton->setImagen(simbolos::gota, textos::nombre);
  if (BotonEstado* boton = item->boton()) boton->setTooltip(textos::nombre);

  std::shared_ptr<Menu> menu = escritorio_.crearMenu();
  for (const LineaMenu& linea : lineasMenu(versionApp, hostDe(PAGINA))) {
    std::shared_ptr<ItemMenu> itemMenu;
    switch (linea.rol) {
      case LineaMenu::Rol::estado: itemMenu = estadoItem; break;
      case LineaMenu::Rol::inicio: itemMenu = inicioItem; break;
      case LineaMenu::Rol::separador: itemMenu = escritorio_.separador(); break;
      default: itemMenu = escritorio_.crearItemMenu(linea.titulo, linea.accion, linea.tecla);
    }
    if (linea.destinoDelegado) itemMenu->setDestino(weak_from_this());
    menu->agregar(std::move(itemMenu));
  }
  item->setMenu(std::move(menu));
}

void AppDelegate::actualizar() {
  principal_.afirmar();
  Rivivu::Resumen resumen = rivivu->resumen();
  if (sesion::conducta(papel_, puertoTomado_).otraSesion) {
    resumen.mensaje = puertoTomado_ && puertoAjeno_ ? sesion::puertoAjeno : sesion::otraSesionUsa;
  }
  const LineaEstado linea = lineaEstado(resumen.mensaje);
  estadoItem->setTitulo(linea.titulo);
  estadoItem->setDetalle(linea.detalle);
  inicioItem->setMarcado(Inicio::activo(*entorno_.plataforma));
  const char* simbolo = simboloPara(resumen.estado, resumen.disponible);
  if (item) {
    if (BotonEstado* boton = item->boton()) boton->setImagen(simbolo, resumen.mensaje);
  }
}

void AppDelegate::cambioDeSesion(bool activa) {
  const sesion::Papel antes = papel_;
  papel_ = activa ? sesion::Papel::activa : sesion::Papel::inactiva;
  if (papel_ == antes || !servidor) return;
  entorno_.anotar(activa ? "la sesión está activa: se toma el puerto"
                         : "la sesión ya no está activa: el puerto queda para la sesión activa");
  // A new part starts afresh: a retry that was waiting belongs to the old one.
  ++generacion_;
  intentos_ = 0;
  puertoTomado_ = false;
  puertoAjeno_ = false;
  aplicarSesion();
}

void AppDelegate::aplicarSesion() {
  const sesion::Conducta conducta = sesion::conducta(papel_, puertoTomado_);
  if (entorno_.usarMedidor) entorno_.usarMedidor->store(conducta.leer);
  if (conducta.escuchar && !escuchando_) {
    try {
      if (!tomarRelevo()) servidor->iniciar();
      escuchando_ = true;
      puertoTomado_ = false;
      puertoAjeno_ = false;
      intentos_ = 0;
    } catch (const std::exception& error) {
      // The agent of the session that is letting go has not closed yet, or another session's
      // agent still holds the port: try again, with back-off, for as long as it takes.
      if (!puertoTomado_) entorno_.anotar(std::string("el puerto está tomado; se vuelve a probar (") + error.what() + ")");
      puertoTomado_ = true;
      const std::uint64_t generacion = ++generacion_;
      Ejecutor* principal = &escritorio_.principal();
      entorno_.reloj->programar(sesion::espera(++intentos_), [debil = weak_from_this(), principal, generacion] {
        principal->async([debil, generacion] {
          const auto delegate = debil.lock();
          if (!delegate) return;
          delegate->principal_.afirmar();
          if (delegate->generacion_ == generacion) delegate->aplicarSesion();
        });
      });
      // Asked at every try until it is said once: a stranger may take the port only after the
      // other agent let it go. After the retry is set: the alert waits to be dismissed.
      if (!puertoAjeno_) avisarSiEsAjeno(error);
    }
  } else if (!conducta.escuchar && escuchando_) {
    soltarPuerto();
    escuchando_ = false;
  }
  actualizar();
}

std::optional<std::string> AppDelegate::nombreRelevo() {
  if (papel_ == sesion::Papel::ajeno) return std::nullopt;
  const std::optional<std::string> asiento = escritorio_.asiento();
  return asiento ? relevo::nombre(*asiento) : std::nullopt;
}

// This session went behind: the listener is not closed but offered, still listening, to the
// agent of the session at the screen, so that no other program can take the port in between.
// Pages waiting for a reading get "sin_medidor" now, as when the port is let go; pages that
// come meanwhile wait in its backlog. Where it cannot be offered it is closed, as ever.
void AppDelegate::soltarPuerto() {
  if (!nombreRelevo()) {
    servidor->dejarDeEscuchar();
    return;
  }
  if (const std::optional<sockets::Nativo> escucha = servidor->cederEscucha()) ofrecer(*escucha);
}

void AppDelegate::cerrarTemprana() {
  if (const std::optional<sockets::Nativo> temprana = std::exchange(entorno_.escuchaTemprana, std::nullopt)) {
    sockets::cerrar(*temprana);
  }
}

void AppDelegate::ofrecer(sockets::Nativo escucha) {
  const std::optional<std::string> nombre = nombreRelevo();
  if (!nombre) {
    sockets::cerrar(escucha);
    return;
  }
  // Asked on the main thread, where logind is: only the user now at the screen on this seat.
  const auto admitir = [debil = weak_from_this()](const dueno::Usuario& uid) {
    const auto delegate = debil.lock();
    return delegate && delegate->escritorio_.usuarioActivoEnElAsiento(uid).value_or(false);
  };
  const auto alEntregar = [debil = weak_from_this()](const dueno::Usuario& uid) {
    if (const auto delegate = debil.lock()) {
      delegate->entorno_.anotar("el puerto pasó al agente de la sesión activa (usuario " + dueno::numero(uid) + ")");
    }
  };
  try {
    oferta_ = relevo::Oferta::ofrecer(bucleComun(), escritorio_.principal(), *nombre, escucha, admitir, alEntregar);
  } catch (const std::exception& error) {
    sockets::cerrar(escucha);
    entorno_.anotar(std::string("el puerto no se pudo ofrecer a la sesión activa (") + error.what() + "): se cierra");
    return;
  }
  // Not held for ever: an agent at the screen that does not come for it (none runs, or it does
  // not believe this one, whose session logind may have dropped) binds once it is closed.
  Ejecutor* principal = &escritorio_.principal();
  entorno_.reloj->programar(kPlazoOfertaS, [debil = weak_from_this(), principal, oferta = std::weak_ptr(oferta_)] {
    principal->async([debil, oferta] {
      const auto delegate = debil.lock();
      if (!delegate) return;
      delegate->principal_.afirmar();
      if (!delegate->oferta_ || delegate->oferta_ != oferta.lock()) return;
      if (const std::optional<sockets::Nativo> propia = std::exchange(delegate->oferta_, nullptr)->retirar()) {
        sockets::cerrar(*propia);
        delegate->entorno_.anotar("ningún agente de la sesión activa tomó el puerto: se cierra");
      }
    });
  });
}

// The listener from this agent's own offer that nobody took yet, or from the agent of the
// session that went behind: whether the service listens with it. A giver is believed only when
// logind gives its user a session on this seat.
bool AppDelegate::tomarRelevo() {
  std::optional<sockets::Nativo> escucha;
  if (oferta_) escucha = std::exchange(oferta_, nullptr)->retirar();
  if (!escucha) {
    const std::optional<std::string> nombre = nombreRelevo();
    if (!nombre) return false;
    escucha = relevo::pedir(
        *nombre, [this](const dueno::Usuario& uid) { return escritorio_.usuarioDelAsiento(uid).value_or(false); }, kEsperaRelevoMs);
    if (!escucha) return false;
    entorno_.anotar("la sesión que dejó la pantalla pasó el puerto");
  }
  if (tomarEscucha(*escucha, "la escucha que pasó la otra sesión")) return true;
  sockets::cerrar(*escucha);
  return false;
}

// The port held, as this session comes to the screen, by something that is not the agent of
// another session on this seat letting go (a program of this user, a user with no session here):
// nothing would hand it over, and the page would talk to it. Said as a start that finds the port
// taken says it, naming the holder; the retries go on, and the state line says so.
void AppDelegate::avisarSiEsAjeno(const std::exception& error) {
  // Whether the holder is an agent is asked only of one known to be nobody of this seat: the
  // question may wait up to its limit on the main thread, and the retries of an ordinary
  // hand-over (another seat user's agent letting go) must not wait on it every time.
  FallaServicio falla = fallaServicio(error, false);
  if (falla.codigo != EADDRINUSE || !falla.usuarioPuerto) return;
  if (*falla.usuarioPuerto != entorno_.usuario) {
    const std::optional<bool> delAsiento = escritorio_.usuarioDelAsiento(*falla.usuarioPuerto);
    if (!delAsiento || *delAsiento) return;
    if (entorno_.esAgente) falla.agente = entorno_.esAgente(entorno_.puerto);
  }
  puertoAjeno_ = true;
  entorno_.anotar("el puerto no lo tiene un agente de este asiento: " + lineaNoPudoIniciar(falla));
  actualizar();
  avisar(textos::noPudoIniciar, noPudoIniciarInfo(*entorno_.plataforma, falla, entorno_.usuario));
}

void AppDelegate::cambiarDeBandeja() {
  principal_.afirmar();
  if (cambioDeBandeja_ || !entorno_.reejecutarse) return;
  cambioDeBandeja_ = true;
  entorno_.anotar(actualizacion::lineaOtraBandeja);
  probarCambioDeBandeja();
}

// The same rule as an upgrade's: never in the middle of a download, with a page waiting, a
// reading not yet taken or the meter attached. Asked again every 2 s until it holds.
void AppDelegate::probarCambioDeBandeja() {
  const Rivivu::Resumen resumen = rivivu->resumen();
  Ejecutor* principal = &escritorio_.principal();
  rivivu->pedidosEnEspera([debil = weak_from_this(), principal, resumen](std::size_t pedidos) {
    principal->async([debil, resumen, pedidos] {
      const auto delegate = debil.lock();
      if (!delegate) return;
      delegate->principal_.afirmar();
      actualizacion::Situacion s;
      s.reemplazado = true;
      s.instalado = true;
      s.leyendo = resumen.estado == Rivivu::Estado::leyendo;
      s.pedidos = pedidos > 0;
      s.guardada = resumen.disponible;
      s.conectado = resumen.conectado;
      if (actualizacion::decidir(s) == actualizacion::Paso::reejecutar) {
        const std::string error = delegate->reejecutar(delegate->entorno_.reejecutarse);
        // Still here: the exec failed. The icon stays as it is; a later tray change asks again.
        delegate->entorno_.anotar(actualizacion::lineaFalloOtraBandeja(error));
        delegate->cambioDeBandeja_ = false;
        return;
      }
      Ejecutor* cola = &delegate->escritorio_.principal();
      delegate->entorno_.reloj->programar(2.0, [debil = delegate->weak_from_this(), cola] {
        cola->async([debil] {
          if (const auto d = debil.lock()) {
            d->principal_.afirmar();
            d->probarCambioDeBandeja();
          }
        });
      });
    });
  });
}

void AppDelegate::abrirPagina() { escritorio_.abrirUrl(PAGINA); }

void AppDelegate::alternarInicio() {
  principal_.afirmar();
  const plataforma::Descripcion& descripcion = *entorno_.plataforma;
  const bool encender = !Inicio::activo(descripcion);
  const Inicio::Escritura escritura = encender ? Inicio::encender(informacion_.rutaEjecutable, descripcion)
                                               : Inicio::apagar(informacion_.rutaEjecutable, descripcion);
  actualizar();
  if (escritura) return;
  // The check mark that did not change is not enough: the user clicked and sees nothing happen.
  // Say why and what to do, once the mark shows how things stand.
  entorno_.anotar(std::string(encender ? textos::lineaInicioFallido : textos::lineaInicioNoApagado) + " (" +
                  escritura.motivo + ")");
  std::optional<std::string> carpeta;
  if (escritura.carpeta) carpeta = escritura.carpeta->string();
  const textos::Aviso aviso = textos::inicioNoCambio(encender, escritura.motivo, carpeta);
  avisar(aviso.mensaje, aviso.informativo);
}

bool AppDelegate::activarInicio() {
  const Inicio::Escritura escritura = Inicio::encender(informacion_.rutaEjecutable, *entorno_.plataforma);
  if (!escritura) entorno_.anotar(std::string(textos::lineaInicioFallido) + " (" + escritura.motivo + ")");
  return escritura.escrita;
}

void AppDelegate::avisar(const std::string& mensaje, const std::string& informativo) {
  escritorio_.activar();
  escritorio_.alerta(mensaje, informativo);
}

void AppDelegate::ejecutar(Accion accion) {
  switch (accion) {
    case Accion::abrirPagina: abrirPagina(); break;
    case Accion::alternarInicio: alternarInicio(); break;
    case Accion::ninguna:
    case Accion::terminar: break;
  }
}

}  // namespace rq
