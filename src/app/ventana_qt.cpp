#include "ventana_qt.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <memory>

#include "app/decisiones.h"
#include "app/presencia.h"
#include "iconos_qt.h"
#include "menu_qt.h"
#include "observador_qt.h"

namespace rq {

VentanaEstado::VentanaEstado(const QList<QAction*>& acciones, ObservadorQt& observador) : observador_(observador) {
  setWindowTitle(textos::nombre);
  setWindowIcon(iconoDe(simbolos::gota));
  // A title and a close button, nothing else: closing hides it and a later start brings it back,
  // which minimising could not promise (many desktops have no list of windows to restore it from).
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setAccessibleName(textos::nombre);
  auto* columna = new QVBoxLayout(this);
  columna->setSizeConstraint(QLayout::SetFixedSize);
  auto* cabecera = new QHBoxLayout;
  simbolo_ = new QLabel;
  simbolo_->setFixedSize(48, 48);
  cabecera->addWidget(simbolo_, 0, Qt::AlignTop);
  auto* informacion = new QVBoxLayout;
  cabecera->addLayout(informacion, 1);
  columna->addLayout(cabecera);
  bool enCabecera = true;
  filas_.reserve(static_cast<std::size_t>(acciones.size()));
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
      fila.widget = etiqueta;
    } else {
      fila.columna = columna;
      // The line's key equivalent works in the window, where it is not shown.
      const QString tecla = accion->property(MenuQt::propiedadTecla).toString();
      if (!tecla.isEmpty()) {
        auto* atajo = new QShortcut(QKeySequence(tecla), this);
        QObject::connect(atajo, &QShortcut::activated, accion, &QAction::trigger);
      }
    }
    filas_.push_back(fila);
    QObject::connect(accion, &QAction::changed, this, [this, i = filas_.size() - 1] { seguir(filas_[i]); });
    seguir(filas_.back());
  }
  observador_.ventana(*this);
}

void VentanaEstado::setSimbolo(const QIcon& icono) {
  simbolo_->setPixmap(icono.pixmap(48, 48));
  // The state line beside it says the state in words: the symbol names nothing of its own, or a
  // screen reader would read the state twice.
  simbolo_->setAccessibleName(QString());
}

void VentanaEstado::mostrar(bool activar) {
  setAttribute(Qt::WA_ShowWithoutActivating, !activar);
  show();
  noMinimizar();
  if (activar) {
    // A window manager that minimises it anyway (one that ignores the flags) gets it back too.
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
  }
  // Focus shown from the start, on the first line one can act on, as a keyboard user expects.
  if (focusWidget() == nullptr) {
    for (const Fila& f : filas_) {
      if (f.columna != nullptr && f.widget != nullptr) {
        f.widget->setFocus(Qt::TabFocusReason);
        break;
      }
    }
  }
}

void VentanaEstado::traerAlFrente(const std::string& token, Sistema::Responder responder) {
  // Qt's Wayland activation takes the token from the environment; it must not stay there, or the
  // browser the menu opens would inherit it.
  if (!token.empty()) qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
  mostrar(true);
  qunsetenv("XDG_ACTIVATION_TOKEN");
  if (isActiveWindow()) {
    responder(Presencia::ventanaAlFrente);
    return;
  }
  auto pendiente = std::make_shared<Sistema::Responder>(std::move(responder));
  auto conexion = std::make_shared<QMetaObject::Connection>();
  *conexion = QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this, pendiente, conexion] {
    if (!isActiveWindow() || !*pendiente) return;
    QObject::disconnect(*conexion);
    (*pendiente)(Presencia::ventanaAlFrente);
    *pendiente = nullptr;
  });
  QTimer::singleShot(500, this, [this, pendiente, conexion] {
    QObject::disconnect(*conexion);
    if (!*pendiente) return;
    (*pendiente)(presenciaTras(false, isActiveWindow()));
    *pendiente = nullptr;
  });
}

// Where the compositor leaves the frame to the program (weston), Qt's Wayland frame has a minimise
// button whatever the flags say, and Wayland lets no program undo a minimise: on a desktop with no
// list of windows the window would be lost until the agent ends. So a minimised window is mapped
// again at once, as it was.
void VentanaEstado::noMinimizar() {
  QWindow* ventana = windowHandle();
  if (ventana == nullptr || vigilaMinimizar_ || !QGuiApplication::platformName().startsWith("wayland")) return;
  vigilaMinimizar_ = true;
  QObject::connect(ventana, &QWindow::windowStateChanged, this, [this](Qt::WindowState estado) {
    if (estado != Qt::WindowMinimized) return;
    QTimer::singleShot(0, this, [this] {
      if (!isVisible()) return;
      hide();
      mostrar(false);
    });
  });
}

std::vector<VentanaEstado::Linea> VentanaEstado::lineas() const {
  std::vector<Linea> lineas;
  for (const Fila& fila : filas_) lineas.push_back({fila.accion, fila.widget});
  return lineas;
}

void VentanaEstado::closeEvent(QCloseEvent* evento) {
  evento->ignore();
  cerrar();
}

// Escape, as in any dialog.
void VentanaEstado::reject() { cerrar(); }

void VentanaEstado::cerrar() {
  // The agent keeps running; "Salir" ends it, a later start brings the window back.
  observador_.ventanaCerradaPorElUsuario();
  hide();
}

// A widget made later (the check box that replaces a button once the line carries a mark) would
// come last when tabbing: the keyboard follows the lines top to bottom, as they stand.
void VentanaEstado::ordenarTabulacion() {
  QWidget* anterior = nullptr;
  for (const Fila& f : filas_) {
    if (f.columna == nullptr || f.widget == nullptr) continue;
    if (anterior != nullptr) QWidget::setTabOrder(anterior, f.widget);
    anterior = f.widget;
  }
}

void VentanaEstado::seguir(Fila& fila) {
  QAction* a = fila.accion;
  if (fila.columna != nullptr) {
    // One widget per line: a button, or a check box once the line turns out to carry a mark.
    const bool casilla = a->isCheckable();
    const bool tiene = fila.widget != nullptr && (qobject_cast<QCheckBox*>(fila.widget) != nullptr) == casilla;
    if (!tiene) {
      QWidget* nuevo = nullptr;
      if (casilla) {
        auto* c = new QCheckBox;
        QObject::connect(c, &QCheckBox::clicked, a, &QAction::trigger);
        nuevo = c;
      } else {
        auto* b = new QPushButton;
        b->setAutoDefault(false);
        QObject::connect(b, &QPushButton::clicked, a, &QAction::trigger);
        nuevo = b;
      }
      if (fila.widget != nullptr) {
        fila.columna->insertWidget(fila.columna->indexOf(fila.widget), nuevo);
        delete fila.widget;
      } else {
        fila.columna->addWidget(nuevo);
      }
      fila.widget = nuevo;
      // Laid out and shown now, not at the next turn of the loop, so that it is where it says.
      nuevo->show();
      fila.columna->activate();
      ordenarTabulacion();
    }
  }
  if (auto* etiqueta = qobject_cast<QLabel*>(fila.widget)) {
    // The window has room for what the menu line cuts short.
    const QString detalle = a->property(ItemMenuQt::propiedadDetalle).toString();
    etiqueta->setText(detalle.isEmpty() ? a->text() : detalle);
  }
  if (auto* boton = qobject_cast<QAbstractButton*>(fila.widget)) {
    boton->setText(a->text());
    boton->setChecked(a->isChecked());
  }
}

}  // namespace rq
