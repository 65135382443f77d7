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
// (vigia_sni_qt.h): each time one (re)appears the icon registers with it again. An XEmbed tray
// cannot be watched from here: it is looked for every 2 s, and only while it is the kind in use
// or none was found yet on X11.
#pragma once

#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>
#include <string>

#include "app/escritorio.h"
#include "app/por_plataforma.h"

namespace rq {

class MenuQt;
class ObservadorQt;
class VentanaEstado;
class VigiaSni;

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

  // A later start of the program, with its activation token: where the window stands in for the
  // tray it comes forward; `responder` hears what the user now has (at once, or once the window
  // took the focus or half a second passed).
  void alFrente(const std::string& token, Sistema::Responder responder);

 private:
  void crearIcono(porPlataforma::Bandeja via);
  QIcon iconoDeBandeja(const std::string& simbolo) const;
  void alHostSni(bool presente);
  void comprobarRegistro();
  void mirarXEmbed();
  void setBandeja(bool disponible);
  void elegirCara();

  ObservadorQt& observador_;
  ItemEstadoQt*& activo_;
  std::shared_ptr<MenuQt> menu_;  // declared first: the icon and the window let go of it before it goes
  std::unique_ptr<QSystemTrayIcon> icono_;
  std::unique_ptr<VentanaEstado> ventana_;
  std::unique_ptr<VigiaSni> vigiaSni_;  // only where tray hosts come and go (Linux)
  std::string simbolo_;
  std::string descripcion_;
  std::string tooltip_;
  porPlataforma::Bandeja via_ = porPlataforma::Bandeja::ventana;  // what is made, as por_plataforma.h chose
  bool bandeja_ = false;
  bool informado_ = false;  // the first verdict is reported even when it is "none"
  bool mostrado_ = false;   // nothing shows before mostrar()
  QTimer vigiaXEmbed_;
};

}  // namespace rq
