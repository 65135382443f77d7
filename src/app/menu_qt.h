// The status menu on Qt: each line a QAction in one QMenu. Information lines carry no action and
// show inactive; a line without a target that ends the application asks the desktop to end.
#pragma once

#include <QAction>
#include <QMenu>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/escritorio.h"

namespace rq {

class ObservadorQt;

class ItemMenuQt final : public ItemMenu {
 public:
  // `terminar` ends the application (Accion::terminar without a target).
  ItemMenuQt(const std::string& titulo, Accion accion, const std::string& tecla, bool separador,
             std::function<void(int)> terminar);

  void setTitulo(const std::string& titulo) override;
  void setMarcado(bool marcado) override;
  void setDestino(std::weak_ptr<DestinoMenu> destino) override;

  QAction* qaccion() { return qaccion_.get(); }

 private:
  void elegido();

  Accion accion_;
  std::unique_ptr<QAction> qaccion_;
  std::function<void(int)> terminar_;
  std::weak_ptr<DestinoMenu> destino_;
  bool conDestino_ = false;
};

class MenuQt final : public Menu {
 public:
  explicit MenuQt(ObservadorQt& observador);

  void agregar(std::shared_ptr<ItemMenu> item) override;
  QMenu* qmenu() { return &qmenu_; }

 private:
  std::vector<std::shared_ptr<ItemMenu>> items_;  // outlive the menu that shows their actions
  QMenu qmenu_;
};

}  // namespace rq
