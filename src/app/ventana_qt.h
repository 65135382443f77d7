// Where the desktop has no tray host, this small window carries what the menu carries, drawn from
// the menu's own lines: the information lines (version, state) beside the state's symbol, then a
// button for each line with an action (a check box for a line with a check mark), and rules for
// the separators. Each widget follows its line, so the refresh that updates the menu updates the
// window too, and choosing a widget is choosing its line.
//
// A dialog of fixed size, so tiling compositors float it at its own size instead of filling the
// screen with it. Closing it hides it (many desktops have no minimise, and it offers none); a later
// start of the program brings it back, and only such a start asks for the focus. To a screen reader it is a dialog titled "Rivivu Quibel", its symbol
// is named by the reader's message, and each line is one widget.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QList>
#include <string>
#include <vector>

#include "app/escritorio.h"

class QAction;
class QBoxLayout;
class QLabel;

namespace rq {

class ObservadorQt;

class VentanaEstado final : public QDialog {
 public:
  VentanaEstado(const QList<QAction*>& acciones, ObservadorQt& observador);

  // The state's symbol (the state line says it in words).
  void setSimbolo(const QIcon& icono);
  // Shows it (again, if it was closed); `activar`: and asks for it to come to the front.
  void mostrar(bool activar);
  // The same for a later start that brought its activation token (empty without one; used where
  // the desktop asks for one, as Wayland does); `responder` hears whether the window took the
  // focus, at once or within half a second.
  void traerAlFrente(const std::string& token, Sistema::Responder responder);

  // Each menu line with the widget that shows it (null for a separator).
  struct Linea {
    QAction* accion;
    QWidget* widget;
  };
  std::vector<Linea> lineas() const;

 protected:
  void closeEvent(QCloseEvent* evento) override;
  void reject() override;

 private:
  struct Fila {
    QAction* accion;
    QWidget* widget = nullptr;
    QBoxLayout* columna = nullptr;  // where an action's widget sits, to swap it for a check box
  };
  void ordenarTabulacion();
  void noMinimizar();
  void seguir(Fila& fila);
  void cerrar();

  ObservadorQt& observador_;
  QLabel* simbolo_ = nullptr;
  std::vector<Fila> filas_;
  bool vigilaMinimizar_ = false;
};

}  // namespace rq
