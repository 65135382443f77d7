// The status menu on Qt: each line a QAction in one QMenu. Information lines carry no action and
// cannot be chosen, but are drawn in the menu's normal text colour: they are there to be read.
// A line without a target that ends the application asks the desktop to end.
//
// Key equivalents: on macOS they act while the menu is open, and the menu shows them. Elsewhere
// an open tray menu (drawn by Qt for an XEmbed tray, or by the StatusNotifierItem host from the
// exported dbusmenu) does not pass them to the program, so the menu shows none; the window that
// stands in for the tray offers them (ventana_qt.h).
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
  void setDetalle(const std::string& detalle) override;
  // The QAction property that holds the whole text behind a short title (the window shows it).
  static constexpr const char* propiedadDetalle = "rq-detalle";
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
  // The QAction property that holds a line's key sequence ("Ctrl+O") where the menu does not
  // show it, so that the window can still offer it.
  static constexpr const char* propiedadTecla = "rq-tecla";

  explicit MenuQt(ObservadorQt& observador);

  void agregar(std::shared_ptr<ItemMenu> item) override;
  QMenu* qmenu() { return &qmenu_; }

 private:
  std::vector<std::shared_ptr<ItemMenu>> items_;  // outlive the menu that shows their actions
  QMenu qmenu_;
};

}  // namespace rq
