#include "ventana_qt.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/decisiones.h"
#include "iconos_qt.h"
#include "observador_qt.h"

namespace rq {

VentanaEstado::VentanaEstado(const QList<QAction*>& acciones, ObservadorQt& observador) : observador_(observador) {
  setWindowTitle(textos::nombre);
  setWindowIcon(iconoDe(simbolos::gota));
  auto* columna = new QVBoxLayout(this);
  auto* cabecera = new QHBoxLayout;
  simbolo_ = new QLabel;
  simbolo_->setFixedSize(48, 48);
  cabecera->addWidget(simbolo_, 0, Qt::AlignTop);
  auto* informacion = new QVBoxLayout;
  cabecera->addLayout(informacion, 1);
  columna->addLayout(cabecera);
  bool enCabecera = true;
  for (QAction* accion : acciones) {
    Fila fila{accion};
    if (accion->isSeparator()) {
      enCabecera = false;
      auto* regla = new QFrame;
      regla->setFrameShape(QFrame::HLine);
      regla->setFrameShadow(QFrame::Sunken);
      columna->addWidget(regla);
    } else if (enCabecera && !accion->isEnabled()) {
      auto* etiqueta = new QLabel;
      etiqueta->setTextFormat(Qt::PlainText);
      etiqueta->setWordWrap(true);
      etiqueta->setMinimumWidth(300);
      if (informacion->isEmpty()) etiqueta->setStyleSheet("font-weight: bold");
      informacion->addWidget(etiqueta);
      fila.etiqueta = etiqueta;
    } else {
      // Both, one shown: whether the line has a check mark is known only once it is refreshed.
      fila.boton = new QPushButton;
      fila.casilla = new QCheckBox;
      QObject::connect(fila.boton, &QPushButton::clicked, accion, &QAction::trigger);
      QObject::connect(fila.casilla, &QCheckBox::clicked, accion, &QAction::trigger);
      columna->addWidget(fila.boton);
      columna->addWidget(fila.casilla);
      // Its key equivalent works in the window too.
      addAction(accion);
    }
    filas_.push_back(fila);
    QObject::connect(accion, &QAction::changed, this, [this, i = filas_.size() - 1] { seguir(filas_[i]); });
    seguir(filas_.back());
  }
  columna->addStretch(1);
  observador_.ventana(*this);
}

void VentanaEstado::setSimbolo(const QIcon& icono) { simbolo_->setPixmap(icono.pixmap(48, 48)); }

void VentanaEstado::mostrar() {
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
}

std::vector<VentanaEstado::Linea> VentanaEstado::lineas() const {
  std::vector<Linea> lineas;
  for (const Fila& fila : filas_) {
    QWidget* widget = fila.etiqueta;
    if (fila.boton) widget = fila.accion->isCheckable() ? static_cast<QWidget*>(fila.casilla) : fila.boton;
    lineas.push_back({fila.accion, widget});
  }
  return lineas;
}

void VentanaEstado::closeEvent(QCloseEvent* evento) {
  // The agent keeps running; "Salir" ends it.
  evento->ignore();
  showMinimized();
  observador_.ventanaCerradaPorElUsuario();
}

void VentanaEstado::seguir(const Fila& fila) {
  QAction* a = fila.accion;
  if (fila.etiqueta) fila.etiqueta->setText(a->text());
  if (fila.boton) {
    fila.boton->setText(a->text());
    fila.boton->setVisible(!a->isCheckable());
    fila.casilla->setText(a->text());
    fila.casilla->setChecked(a->isChecked());
    fila.casilla->setVisible(a->isCheckable());
  }
}

}  // namespace rq
