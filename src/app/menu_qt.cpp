#include "menu_qt.h"

#include <QKeySequence>
#include <QString>
#include <utility>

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
    qaccion_->setShortcut(QKeySequence(QString("Ctrl+%1").arg(QString::fromStdString(tecla).toUpper())));
    qaccion_->setShortcutVisibleInContextMenu(true);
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

MenuQt::MenuQt(ObservadorQt& observador) { observador.menu(qmenu_); }

void MenuQt::agregar(std::shared_ptr<ItemMenu> item) {
  auto* itemQt = static_cast<ItemMenuQt*>(item.get());
  qmenu_.addAction(itemQt->qaccion());
  items_.push_back(std::move(item));
}

}  // namespace rq
