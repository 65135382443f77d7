#include "bandeja_qt.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QString>
#include <cstdlib>
#include <string>
#include <utility>

#if RQ_CON_XCB
#include <xcb/xcb.h>
#endif

#include "app/decisiones.h"
#include "app/por_plataforma.h"
#include "app/presencia.h"
#include "iconos_qt.h"
#include "menu_qt.h"
#include "observador_qt.h"
#include "ventana_qt.h"
#include "vigia_sni_qt.h"

namespace rq {
namespace {

using porPlataforma::Bandeja;

bool enX11() { return QGuiApplication::platformName() == "xcb"; }

#if RQ_CON_XCB
xcb_connection_t* conexionX11() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t atomo(xcb_connection_t* conexion, const std::string& nombre) {
  xcb_intern_atom_reply_t* respuesta = xcb_intern_atom_reply(
      conexion, xcb_intern_atom(conexion, 0, static_cast<std::uint16_t>(nombre.size()), nombre.c_str()), nullptr);
  const xcb_atom_t valor = respuesta != nullptr ? respuesta->atom : XCB_NONE;
  std::free(respuesta);
  return valor;
}

// The selection an XEmbed tray of this screen holds.
xcb_atom_t seleccionBandeja(xcb_connection_t* conexion) {
  std::string nombre = "_NET_SYSTEM_TRAY_S0";
  if (const char* display = std::getenv("DISPLAY")) {
    const std::string d = display;
    if (const auto punto = d.rfind('.'); punto != std::string::npos && punto > d.rfind(':')) {
      nombre = "_NET_SYSTEM_TRAY_S" + d.substr(punto + 1);
    }
  }
  return atomo(conexion, nombre);
}
#endif

// Whether an XEmbed tray holds the screen's system tray selection, asked of the X server without
// going through Qt's tray (which would fix Qt's choice of tray kind).
bool hayXEmbed() {
#if RQ_CON_XCB
  xcb_connection_t* conexion = conexionX11();
  if (conexion == nullptr) return false;
  const xcb_atom_t seleccion = seleccionBandeja(conexion);
  if (seleccion == XCB_NONE) return false;
  xcb_get_selection_owner_reply_t* dueno =
      xcb_get_selection_owner_reply(conexion, xcb_get_selection_owner(conexion, seleccion), nullptr);
  const bool hay = dueno != nullptr && dueno->owner != XCB_NONE;
  std::free(dueno);
  return hay;
#else
  return false;
#endif
}

}  // namespace

// XEmbed trays come and go as X events, which the program already receives: a tray that takes
// the selection announces itself to every client with a MANAGER message on the root window, and
// the tray window Qt docks in is destroyed when its tray goes (Qt follows that window's
// structure). Either calls `alCambiar` once the event has been handled, Qt's own tray watch
// included; nothing is looked for in between, so an idle agent never wakes for it.
class VigiaXEmbed final : public QAbstractNativeEventFilter {
 public:
  explicit VigiaXEmbed(std::function<void()> alCambiar) : alCambiar_(std::move(alCambiar)) {
#if RQ_CON_XCB
    if (xcb_connection_t* conexion = conexionX11()) {
      manager_ = atomo(conexion, "MANAGER");
      seleccion_ = seleccionBandeja(conexion);
    }
#endif
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~VigiaXEmbed() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
  VigiaXEmbed(const VigiaXEmbed&) = delete;
  VigiaXEmbed& operator=(const VigiaXEmbed&) = delete;

  bool nativeEventFilter(const QByteArray& tipo, void* mensaje, qintptr* resultado) override {
    (void)resultado;
#if RQ_CON_XCB
    if (tipo != "xcb_generic_event_t") return false;
    const auto* evento = static_cast<const xcb_generic_event_t*>(mensaje);
    bool cambio = (evento->response_type & 0x7f) == XCB_DESTROY_NOTIFY;
    if ((evento->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      const auto* cliente = static_cast<const xcb_client_message_event_t*>(mensaje);
      cambio = manager_ != XCB_NONE && cliente->type == manager_ && cliente->data.data32[1] == seleccion_;
    }
    if (cambio) QTimer::singleShot(0, &contexto_, [this] { alCambiar_(); });
#else
    (void)tipo;
    (void)mensaje;
#endif
    return false;
  }

 private:
  std::function<void()> alCambiar_;
  QObject contexto_;
#if RQ_CON_XCB
  xcb_atom_t manager_ = XCB_NONE;
  xcb_atom_t seleccion_ = XCB_NONE;
#endif
};

ItemEstadoQt::ItemEstadoQt(ObservadorQt& observador, ItemEstadoQt*& activo, porPlataforma::Plataforma plataforma)
    : observador_(observador), activo_(activo), simbolo_(simbolos::gota) {
  activo_ = this;
  esperaVentana_.setSingleShot(true);
  esperaVentana_.setInterval(1500);
  QObject::connect(&esperaVentana_, &QTimer::timeout, [this] { elegirCara(); });
  porPlataforma::Anfitriones anfitriones;
  if (porPlataforma::sigueAnfitriones(plataforma)) {
    vigiaSni_ = std::make_unique<VigiaSni>([this](bool presente) { alHostSni(presente); });
    anfitriones = {.sni = vigiaSni_->hostPresente(), .bus = vigiaSni_->conBus(), .x11 = enX11()};
    // Asked of the X server only when the answer can matter.
    anfitriones.xembed = anfitriones.x11 && !anfitriones.sni && anfitriones.bus && hayXEmbed();
    if (anfitriones.x11) vigiaXEmbed_ = std::make_unique<VigiaXEmbed>([this] { mirarXEmbed(); });
  }
  const Bandeja via = porPlataforma::bandeja(plataforma, anfitriones);
  if (via == Bandeja::ventana) {
    setBandeja(false);
  } else {
    crearIcono(via);
  }
}

ItemEstadoQt::~ItemEstadoQt() {
  if (activo_ == this) activo_ = nullptr;
}

QIcon ItemEstadoQt::iconoDeBandeja(const std::string& simbolo) const {
  QIcon icono = iconoDe(simbolo);
  // The status item's template image: the menu bar draws it in its own colour, light or dark.
  if (porPlataforma::imagenPlantilla(via_)) icono.setIsMask(true);
  return icono;
}

void ItemEstadoQt::crearIcono(Bandeja via) {
  via_ = via;
  icono_ = std::make_unique<QSystemTrayIcon>();
  icono_->setIcon(iconoDeBandeja(simbolo_));
  icono_->setToolTip(QString::fromStdString(tooltip_));
  if (menu_) icono_->setContextMenu(menu_->qmenu());
  if (porPlataforma::menuAlClic(via)) {
    // A left click opens the menu too (these trays open the context menu on a right click only).
    QObject::connect(icono_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason razon) {
      if (razon == QSystemTrayIcon::Trigger && menu_) menu_->qmenu()->popup(QCursor::pos());
    });
  }
  // Shown either way (once the agent shows anything): where an XEmbed tray appears later, the
  // icon embeds itself there.
  if (mostrado_) icono_->show();
  if (porPlataforma::siempreVisible(via)) {
    setBandeja(true);
  } else if (via == Bandeja::sni) {
    setBandeja(true);
    comprobarRegistro();
  } else {
    setBandeja(QSystemTrayIcon::isSystemTrayAvailable());
  }
}

void ItemEstadoQt::alHostSni(bool presente) {
  if (via_ == Bandeja::xembed) {
    // Qt stays with the kind it picked: with the XEmbed tray gone, only a new image can use this host.
    if (presente && !QSystemTrayIcon::isSystemTrayAvailable() && alPedirOtraBandeja_) alPedirOtraBandeja_();
    return;
  }
  if (!presente) {
    setBandeja(false);
    // An XEmbed tray may be there already, in the gone host's place.
    if (via_ == Bandeja::sni && vigiaXEmbed_) mirarXEmbed();
    return;
  }
  if (via_ == Bandeja::ventana) {
    crearIcono(Bandeja::sni);
    return;
  }
  // A new watcher knows nothing of the icon. Qt registers it with each watcher that appears, by
  // itself; taking the icon down and up again here as well would drop the connection Qt has just
  // registered from, while the watcher is still taking it (a watcher may then keep it as a second,
  // dead item). So only look, a moment later, that it is listed.
  setBandeja(true);
  comprobarRegistro();
}

// Qt registers the icon with one call, which a watcher that has only just started may miss: look
// a moment later, and register again only if the item is still not listed a moment after that (a
// busy watcher may list it late; registering again then would be a second item from a second
// connection).
void ItemEstadoQt::comprobarRegistro(int vistas) {
  QTimer::singleShot(1500, &contexto_, [this, vistas] {
    if (via_ != Bandeja::sni || !bandeja_ || !mostrado_ || vigiaSni_->itemPropio()) return;
    if (vistas == 0) {
      comprobarRegistro(1);
      return;
    }
    icono_->hide();
    icono_->show();
  });
}

void ItemEstadoQt::mirarXEmbed() {
  if (via_ == Bandeja::ventana) {
    if (hayXEmbed()) crearIcono(Bandeja::xembed);
    return;
  }
  if (via_ == Bandeja::sni) {
    // With the host gone, an XEmbed tray this image cannot dock in.
    if (!bandeja_ && hayXEmbed() && alPedirOtraBandeja_) alPedirOtraBandeja_();
    return;
  }
  // Qt keeps its own watch of the XEmbed tray, so this look costs nothing.
  setBandeja(QSystemTrayIcon::isSystemTrayAvailable());
  if (!bandeja_ && vigiaSni_ && vigiaSni_->hostPresente() && alPedirOtraBandeja_) alPedirOtraBandeja_();
}

void ItemEstadoQt::setBandeja(bool disponible) {
  if (informado_ && disponible == bandeja_) return;
  const plataforma::Presencia antes = presencia();
  if (informado_ && bandeja_) alPerderBandeja();
  informado_ = true;
  bandeja_ = disponible;
  observador_.bandeja(bandeja_);
  elegirCara();
  if (alCambiarPresencia_ && presencia() != antes) alCambiarPresencia_();
}

void ItemEstadoQt::setMenu(std::shared_ptr<Menu> menu) {
  menu_ = std::static_pointer_cast<MenuQt>(std::move(menu));
  if (icono_) icono_->setContextMenu(menu_->qmenu());
  ventana_ = std::make_unique<VentanaEstado>(menu_->qmenu()->actions(), observador_);
  ventana_->setSimbolo(iconoDe(simbolo_));
  elegirCara();
}

void ItemEstadoQt::alFrente(const std::string& token, Sistema::Responder responder) {
  Sistema::Responder contestar = [this, responder = std::move(responder)](Presencia presencia) {
    observador_.respuestaLlamada(presencia);
    responder(presencia);
  };
  // Still starting (or failing to): nothing shows yet, so there is nothing to say.
  if (!mostrado_) return;
  if (!ventana_ || bandeja_) {
    contestar(porPlataforma::presencia(via_, bandeja_, false));
    return;
  }
  observador_.ventanaAlFrente();
  ventana_->traerAlFrente(token, std::move(contestar));
}

void ItemEstadoQt::setImagen(const std::string& simbolo, const std::string& descripcion) {
  // QSystemTrayIcon offers no accessibility text besides its tooltip, which names the program;
  // the menu's state line and the window's symbol carry this same text.
  const QIcon icono = iconoDe(simbolo);
  if (icono.isNull()) observador_.iconoInvalido(simbolo);
  simbolo_ = simbolo;
  descripcion_ = descripcion;
  if (icono_) icono_->setIcon(iconoDeBandeja(simbolo));
  if (ventana_) ventana_->setSimbolo(icono);
  observador_.icono(simbolo, descripcion);
}

void ItemEstadoQt::setTooltip(const std::string& texto) {
  tooltip_ = texto;
  if (icono_) icono_->setToolTip(QString::fromStdString(texto));
  observador_.tooltip(texto);
}

void ItemEstadoQt::mostrar() {
  mostrado_ = true;
  if (icono_) icono_->show();
  if (via_ == Bandeja::sni) comprobarRegistro();
  elegirCara();
}

plataforma::Presencia ItemEstadoQt::presencia() const { return porPlataforma::presencia(via_, bandeja_, true); }

void ItemEstadoQt::elegirCara() {
  if (!ventana_ || !mostrado_) return;
  if (bandeja_) {
    esperaVentana_.stop();
    ventana_->hide();
  } else if (!esperaVentana_.isActive()) {
    ventana_->mostrar(false);
  }
}

// A host that goes and is back a moment later (a panel restarting; sway restarts its bar on every
// reload) leaves no window behind: the window waits that moment before it shows. Where it shows,
// sway gives it the focus (it focuses every window it maps), so a flash of it would take the
// keyboard from the window the user is typing in.
void ItemEstadoQt::alPerderBandeja() {
  if (ventana_ && mostrado_ && !ventana_->isVisible()) esperaVentana_.start();
}

}  // namespace rq
