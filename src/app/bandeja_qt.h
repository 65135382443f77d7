// The status item on Qt: a QSystemTrayIcon showing the reader's symbol, with the menu as its
// context menu, and the window that stands in for it while no tray host is there. It draws what
// it is told (setImagen, the menu's lines) and decides nothing about the reader.
#pragma once

#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>
#include <string>

#include "app/escritorio.h"

namespace rq {

class MenuQt;
class ObservadorQt;
class VentanaEstado;

class ItemEstadoQt final : public ItemEstado, public BotonEstado {
 public:
  // `activo` points at the item a later start brings forward while this item lives.
  ItemEstadoQt(ObservadorQt& observador, ItemEstadoQt*& activo);
  ~ItemEstadoQt() override;

  BotonEstado* boton() override { return this; }
  void setMenu(std::shared_ptr<Menu> menu) override;
  void setImagen(const std::string& simbolo, const std::string& descripcion) override;
  void setTooltip(const std::string& texto) override;
  void mostrar() override;
  plataforma::Presencia presencia() const override;

  // A later start of the program: the window, where it stands in for the tray, comes forward.
  void alFrente();

 private:
  void elegirCara();

  ObservadorQt& observador_;
  ItemEstadoQt*& activo_;
  std::shared_ptr<MenuQt> menu_;  // declared first: the icon and the window let go of it before it goes
  QSystemTrayIcon icono_;
  std::unique_ptr<VentanaEstado> ventana_;
  std::string simbolo_;
  bool bandeja_ = false;
  bool mostrado_ = false;  // nothing shows before mostrar()
  QTimer vigia_;
};

}  // namespace rq
