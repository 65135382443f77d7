#include "menu_qt.h"

#include <QKeySequence>
#include <QPalette>
#include <QString>
#include <utility>

#include "app/por_plataforma.h"
#include "observador_qt.h"

namespace rq {

ItemMenuQt::ItemMenuQt(const std::string& titulo, Accion accion, const std::string& tecla, bool separador,
                       std::function<void(int)> terminar)
    : accion_(accion),
      qaccion_(std::make_unique<QAction>(QString::fromStdString(titulo))),
      terminar_(std::move(terminar)) {
  qaccion_->setSeparator(separador);
  qaccion_->setEnabled(!separador && accion != Accion::ninguna);
  if (!tecla.empty()) {
    const QString secuencia = QString("Ctrl+%1").arg(QString::fromStdString(tecla).toUpper());
    if (porPlataforma::kReglas.atajosDelSistema) {
      qaccion_->setShortcut(QKeySequence(secuencia));
      qaccion_->setShortcutVisibleInContextMenu(true);
    } else {
      qaccion_->setProperty(MenuQt::propiedadTecla, secuencia);
    }
  }
  QObject::connect(qaccion_.get(), &QAction::triggered, [this] { elegido(); });
}

void ItemMenuQt::setTitulo(const std::string& titulo) { qaccion_->setText(QString::fromStdString(titulo)); }

void ItemMenuQt::setMarcado(bool marcado) {
  qaccion_->setCheckable(true);
  qaccion_->setChecked(marcado);
}

void ItemMenuQt::setDestino(std::weak_ptr<DestinoMenu> destino) {
  destino_ = std::move(destino);
  conDestino_ = true;
}

void ItemMenuQt::elegido() {
  if (conDestino_) {
    if (const auto destino = destino_.lock()) destino->ejecutar(accion_);
  } else if (accion_ == Accion::terminar && terminar_) {
    // No target: the application itself ends.
    terminar_(0);
  }
}

MenuQt::MenuQt(ObservadorQt& observador) {
  // The version and the state are read, not chosen: inactive lines in the normal text colour
  // (the style's grey for inactive lines is hard to read against the menu's background).
  QPalette paleta = qmenu_.palette();
  for (const QPalette::ColorRole rol : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    paleta.setColor(QPalette::Disabled, rol, paleta.color(QPalette::Active, rol));
  }
  paleta.setColor(QPalette::Disabled, QPalette::Light, paleta.color(QPalette::Active, QPalette::Window));
  qmenu_.setPalette(paleta);
  observador.menu(qmenu_);
}

void MenuQt::agregar(std::shared_ptr<ItemMenu> item) {
  auto* itemQt = static_cast<ItemMenuQt*>(item.get());
  qmenu_.addAction(itemQt->qaccion());
  items_.push_back(std::move(item));
}

}  // namespace rq
