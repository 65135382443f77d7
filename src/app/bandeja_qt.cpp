#include "bandeja_qt.h"

#include <QCursor>
#include <QString>
#include <utility>

#include "app/decisiones.h"
#include "iconos_qt.h"
#include "menu_qt.h"
#include "observador_qt.h"
#include "ventana_qt.h"

namespace rq {

ItemEstadoQt::ItemEstadoQt(ObservadorQt& observador, ItemEstadoQt*& activo)
    : observador_(observador), activo_(activo), simbolo_(simbolos::gota) {
  activo_ = this;
  bandeja_ = QSystemTrayIcon::isSystemTrayAvailable();
  observador_.bandeja(bandeja_);
  // Qt says nothing when a tray host comes or goes: look every 2 s (the answer is kept by Qt's
  // own watch of the tray, so a look costs nothing).
  vigia_.setInterval(2000);
  QObject::connect(&vigia_, &QTimer::timeout, [this] {
    const bool ahora = QSystemTrayIcon::isSystemTrayAvailable();
    if (ahora == bandeja_) return;
    bandeja_ = ahora;
    observador_.bandeja(bandeja_);
    elegirCara();
  });
  vigia_.start();
  // A left click opens the menu too (X11 trays only open the context menu on a right click).
  QObject::connect(&icono_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason razon) {
    if (razon == QSystemTrayIcon::Trigger && menu_) menu_->qmenu()->popup(QCursor::pos());
  });
}

ItemEstadoQt::~ItemEstadoQt() {
  if (activo_ == this) activo_ = nullptr;
}

void ItemEstadoQt::setMenu(std::shared_ptr<Menu> menu) {
  menu_ = std::static_pointer_cast<MenuQt>(std::move(menu));
  icono_.setContextMenu(menu_->qmenu());
  ventana_ = std::make_unique<VentanaEstado>(menu_->qmenu()->actions(), observador_);
  ventana_->setSimbolo(iconoDe(simbolo_));
  elegirCara();
}

void ItemEstadoQt::alFrente() {
  if (!ventana_ || bandeja_ || !mostrado_) return;
  observador_.ventanaAlFrente();
  ventana_->mostrar();
}

void ItemEstadoQt::setImagen(const std::string& simbolo, const std::string& descripcion) {
  // QSystemTrayIcon offers no accessibility text besides its tooltip, which names the program;
  // the menu's state line carries this same text.
  const QIcon icono = iconoDe(simbolo);
  if (icono.isNull()) observador_.iconoInvalido(simbolo);
  icono_.setIcon(icono);
  if (mostrado_ && !icono_.isVisible()) icono_.show();
  simbolo_ = simbolo;
  if (ventana_) ventana_->setSimbolo(icono);
  observador_.icono(simbolo, descripcion);
}

void ItemEstadoQt::setTooltip(const std::string& texto) {
  icono_.setToolTip(QString::fromStdString(texto));
  observador_.tooltip(texto);
}

void ItemEstadoQt::mostrar() {
  mostrado_ = true;
  icono_.show();
  elegirCara();
}

plataforma::Presencia ItemEstadoQt::presencia() const {
  return bandeja_ ? plataforma::Presencia::bandeja : plataforma::Presencia::ventanaAlFrente;
}

// The icon stays shown either way: where a tray host appears later, it embeds itself there.
void ItemEstadoQt::elegirCara() {
  if (!ventana_ || !mostrado_) return;
  if (bandeja_) {
    ventana_->hide();
  } else {
    ventana_->mostrar();
  }
}

}  // namespace rq
