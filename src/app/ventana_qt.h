// Where the desktop has no tray host, this small window carries what the menu carries, drawn from
// the menu's own lines: the information lines (version, state) beside the state's symbol, then a
// button for each line with an action, a check box for a line with a check mark, and rules for
// the separators. Each widget follows its line, so the refresh that updates the menu updates the
// window too, and choosing a widget is choosing its line.
#pragma once

#include <QIcon>
#include <QList>
#include <QWidget>
#include <vector>

class QAction;
class QCheckBox;
class QLabel;
class QPushButton;

namespace rq {

class ObservadorQt;

class VentanaEstado final : public QWidget {
 public:
  VentanaEstado(const QList<QAction*>& acciones, ObservadorQt& observador);

  void setSimbolo(const QIcon& icono);
  // Shows it (again, if it was closed or minimised) and asks for it to come to the front.
  void mostrar();

  // Each menu line with the widget that shows it now (null for a separator).
  struct Linea {
    QAction* accion;
    QWidget* widget;
  };
  std::vector<Linea> lineas() const;

 protected:
  void closeEvent(QCloseEvent* evento) override;

 private:
  struct Fila {
    QAction* accion;
    QLabel* etiqueta = nullptr;
    QPushButton* boton = nullptr;
    QCheckBox* casilla = nullptr;
  };
  static void seguir(const Fila& fila);

  ObservadorQt& observador_;
  QLabel* simbolo_ = nullptr;
  std::vector<Fila> filas_;
};

}  // namespace rq
