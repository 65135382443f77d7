// The status item on Qt: a QSystemTrayIcon showing the reader's symbol, with the menu as its
// context menu, and the window that stands in for it while no tray host is there. It draws what
// it is told (setImagen, the menu's lines) and decides nothing about the reader.
//
// Which icon to make is por_plataforma.h's to say. On macOS it is the menu-bar status item, made
// at start: a template image that opens its menu itself on any click. On Linux tray hosts come in
// two kinds, and Qt picks one for good when its first tray icon is made: a StatusNotifierItem
// host on the session bus, if one is registered at that moment, else an XEmbed tray. So the icon
// is made only once a host of either kind is there (right away where there is no session bus:
// then only XEmbed can ever serve). A StatusNotifierItem host is followed on the bus
// (vigia_sni_qt.h): each time one (re)appears Qt registers the icon with it again (once, on the
// icon's own connection; the item only checks that it took). An XEmbed tray is followed on the X
// server through the events its coming and going sends anyway (VigiaXEmbed), with no timer: an
// idle agent wakes for nothing. The window shows a moment after a host went, not at once: a
// panel that restarts brings no window up meanwhile. When only a host of the other kind is there, the
// item asks for a new image of the program (setAlPedirOtraBandeja), which makes its first icon
// for that kind.
#pragma once

#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "app/escritorio.h"
#include "app/por_plataforma.h"

namespace rq {

class MenuQt;
class ObservadorQt;
class VentanaEstado;
class VigiaSni;
class VigiaXEmbed;

class ItemEstadoQt final : public ItemEstado, public BotonEstado {
 public:
  // `activo` points at the item a later start brings forward while this item lives. `plataforma`
  // is whose row of the table the item carries out: this build's (a test may run another's).
  ItemEstadoQt(ObservadorQt& observador, ItemEstadoQt*& activo,
               porPlataforma::Plataforma plataforma = porPlataforma::kEsta);
  ~ItemEstadoQt() override;

  BotonEstado* boton() override { return this; }
  void setMenu(std::shared_ptr<Menu> menu) override;
  void setImagen(const std::string& simbolo, const std::string& descripcion) override;
  void setTooltip(const std::string& texto) override;
  void mostrar() override;
  plataforma::Presencia presencia() const override;
  void setAlCambiarPresencia(std::function<void()> alCambiar) override { alCambiarPresencia_ = std::move(alCambiar); }
  void setAlPedirOtraBandeja(std::function<void()> alPedir) override { alPedirOtraBandeja_ = std::move(alPedir); }

  // A later start of the program, with its activation token: where the window stands in for the
  // tray it comes forward; `responder` hears what the user now has (at once, or once the window
  // took the focus or half a second passed).
  void alFrente(const std::string& token, Sistema::Responder responder);

 private:
  void crearIcono(porPlataforma::Bandeja via);
  QIcon iconoDeBandeja(const std::string& simbolo) const;
  void alHostSni(bool presente);
  // `vistas`: how many looks already found the item missing.
  void comprobarRegistro(int vistas = 0);
  void mirarXEmbed();
  void setBandeja(bool disponible);
  void alPerderBandeja();
  void elegirCara();

  ObservadorQt& observador_;
  ItemEstadoQt*& activo_;
  std::shared_ptr<MenuQt> menu_;  // declared first: the icon and the window let go of it before it goes
  std::unique_ptr<QSystemTrayIcon> icono_;
  std::unique_ptr<VentanaEstado> ventana_;
  std::unique_ptr<VigiaSni> vigiaSni_;  // only where tray hosts come and go (Linux)
  std::unique_ptr<VigiaXEmbed> vigiaXEmbed_;  // only on X11
  std::string simbolo_;
  std::string descripcion_;
  std::string tooltip_;
  porPlataforma::Bandeja via_ = porPlataforma::Bandeja::ventana;  // what is made, as por_plataforma.h chose
  bool bandeja_ = false;
  bool informado_ = false;  // the first verdict is reported even when it is "none"
  bool mostrado_ = false;   // nothing shows before mostrar()
  QObject contexto_;  // the item's own timers go with it
  QTimer esperaVentana_;  // the moment a gone host has to come back before the window shows
  std::function<void()> alCambiarPresencia_;
  std::function<void()> alPedirOtraBandeja_;
};

}  // namespace rq
