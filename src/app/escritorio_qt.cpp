#include "escritorio_qt.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLibraryInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/decisiones.h"

namespace rq {
namespace {

QString qtexto(const std::string& texto) { return QString::fromStdString(texto); }

// The one-line reports of RQ_INFORME_BANDEJA=1 (main thread only).
bool informar = false;

void informe(const std::vector<std::string>& campos) {
  if (!informar) return;
  std::string linea = "rq-informe";
  for (const std::string& campo : campos) {
    std::string limpio = campo;
    for (char& c : limpio) {
      if (c == '\t' || c == '\n') c = ' ';
    }
    linea += "\t" + limpio;
  }
  std::fprintf(stdout, "%s\n", linea.c_str());
  std::fflush(stdout);
}

// Our four symbols, drawn from the SVG files built into the program, at the sizes tray hosts ask
// for (16 to 22 px on most panels, twice that on dense screens).
QIcon iconoDe(const std::string& simbolo) {
  static std::map<std::string, QIcon> cache;
  if (const auto it = cache.find(simbolo); it != cache.end()) return it->second;
  QSvgRenderer dibujo(QString(":/iconos/%1.svg").arg(qtexto(simbolo)));
  QIcon icono;
  if (!dibujo.isValid()) informe({"icono-invalido", simbolo});
  if (dibujo.isValid()) {
    for (const int lado : {16, 22, 24, 32, 44, 48, 64}) {
      QPixmap pixmap(lado, lado);
      pixmap.fill(Qt::transparent);
      QPainter pintor(&pixmap);
      pintor.setRenderHint(QPainter::Antialiasing);
      dibujo.render(&pintor);
      pintor.end();
      icono.addPixmap(pixmap);
    }
  }
  cache.emplace(simbolo, icono);
  return icono;
}

class ItemMenuQt final : public ItemMenu {
 public:
  ItemMenuQt(const std::string& titulo, Accion accion, const std::string& tecla, bool separador)
      : accion_(accion), qaccion_(std::make_unique<QAction>(qtexto(titulo))) {
    qaccion_->setSeparator(separador);
    // Information lines carry no action and show inactive.
    qaccion_->setEnabled(!separador && accion != Accion::ninguna);
    if (!tecla.empty()) {
      qaccion_->setShortcut(QKeySequence(QString("Ctrl+%1").arg(qtexto(tecla).toUpper())));
      qaccion_->setShortcutVisibleInContextMenu(true);
    }
    QObject::connect(qaccion_.get(), &QAction::triggered, [this] { elegido(); });
  }

  void setTitulo(const std::string& titulo) override { qaccion_->setText(qtexto(titulo)); }
  void setMarcado(bool marcado) override {
    qaccion_->setCheckable(true);
    qaccion_->setChecked(marcado);
  }
  void setDestino(std::weak_ptr<DestinoMenu> destino) override {
    destino_ = std::move(destino);
    conDestino_ = true;
  }

  QAction* qaccion() { return qaccion_.get(); }

 private:
  void elegido() {
    informe({"elegido", qaccion_->text().toStdString()});
    if (conDestino_) {
      if (const auto destino = destino_.lock()) destino->ejecutar(accion_);
    } else if (accion_ == Accion::terminar) {
      // No target: the application itself ends.
      informe({"terminar", "0"});
      QCoreApplication::exit(0);
    }
  }

  Accion accion_;
  std::unique_ptr<QAction> qaccion_;
  std::weak_ptr<DestinoMenu> destino_;
  bool conDestino_ = false;
};

// One line of the menu (or of the window that stands in for it) with the screen position of its
// centre, for the report.
void informeLinea(int numero, QAction* accion, QPoint centro) {
  if (accion->isSeparator()) {
    informe({"linea", std::to_string(numero), "separador"});
    return;
  }
  informe({"linea", std::to_string(numero), accion->text().toStdString(),
           accion->isEnabled() ? "activa" : "inactiva", "tecla=" + accion->shortcut().toString().toStdString(),
           accion->isCheckable() && accion->isChecked() ? "marcada" : "sin-marca", std::to_string(centro.x()),
           std::to_string(centro.y())});
}

// Reports the lines of the open menu with their screen positions.
class InformeMenu final : public QObject {
 public:
  bool eventFilter(QObject* objeto, QEvent* evento) override {
    if (evento->type() == QEvent::Show) {
      auto* menu = static_cast<QMenu*>(objeto);
      const QRect marco = menu->geometry();
      informe({"menu-abierto", std::to_string(marco.x()), std::to_string(marco.y()),
               std::to_string(marco.width()), std::to_string(marco.height())});
      int numero = 0;
      for (QAction* accion : menu->actions()) {
        informeLinea(++numero, accion, menu->mapToGlobal(menu->actionGeometry(accion).center()));
      }
    } else if (evento->type() == QEvent::Hide) {
      informe({"menu-cerrado"});
    }
    return false;
  }
};

class MenuQt final : public Menu {
 public:
  MenuQt() { qmenu_.installEventFilter(&informeMenu_); }
  ~MenuQt() override { qmenu_.removeEventFilter(&informeMenu_); }

  void agregar(std::shared_ptr<ItemMenu> item) override {
    auto* itemQt = static_cast<ItemMenuQt*>(item.get());
    qmenu_.addAction(itemQt->qaccion());
    items_.push_back(std::move(item));
  }
  QMenu* qmenu() { return &qmenu_; }

 private:
  InformeMenu informeMenu_;
  std::vector<std::shared_ptr<ItemMenu>> items_;  // outlive the menu that shows their actions
  QMenu qmenu_;
};

// Where the desktop has no tray host, this small window carries what the menu carries, drawn from
// the menu's own lines: the information lines (version, state) beside the state's symbol, then a
// button for each line with an action, a check box for a line with a check mark, and rules for
// the separators. Each widget follows its line, so the refresh that updates the menu updates the
// window too, and choosing a widget is choosing its line. Closing it only minimises it.
class VentanaEstado final : public QWidget {
 public:
  explicit VentanaEstado(const QList<QAction*>& acciones) {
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
      Fila fila{accion, nullptr};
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
  }

  void setSimbolo(const QIcon& icono) { simbolo_->setPixmap(icono.pixmap(48, 48)); }

  void mostrar() {
    if (isMinimized()) {
      showNormal();
    } else {
      show();
    }
    raise();
    activateWindow();
  }

 protected:
  void showEvent(QShowEvent* evento) override {
    QWidget::showEvent(evento);
    // Reported once laid out and mapped, so the positions are the real ones.
    QTimer::singleShot(0, this, [this] { informarLineas(); });
  }
  void hideEvent(QHideEvent* evento) override {
    QWidget::hideEvent(evento);
    informe({"ventana-cerrada"});
  }
  void closeEvent(QCloseEvent* evento) override {
    // The agent keeps running; "Salir" ends it.
    evento->ignore();
    showMinimized();
    informe({"ventana-minimizada"});
  }

 private:
  struct Fila {
    QAction* accion;
    QLabel* etiqueta = nullptr;
    QPushButton* boton = nullptr;
    QCheckBox* casilla = nullptr;
  };

  static void seguir(const Fila& fila) {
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

  void informarLineas() {
    if (!isVisible()) return;
    const QRect marco = frameGeometry();
    informe({"ventana-abierta", std::to_string(marco.x()), std::to_string(marco.y()), std::to_string(marco.width()),
             std::to_string(marco.height())});
    int numero = 0;
    for (const Fila& fila : filas_) {
      QWidget* widget = fila.etiqueta;
      if (fila.boton) widget = fila.accion->isCheckable() ? static_cast<QWidget*>(fila.casilla) : fila.boton;
      const QPoint centro = widget ? widget->mapToGlobal(widget->rect().center()) : QPoint();
      informeLinea(++numero, fila.accion, centro);
    }
  }

  QLabel* simbolo_ = nullptr;
  std::vector<Fila> filas_;
};

class ItemEstadoQt;
ItemEstadoQt* itemActivo = nullptr;  // the status item the desktop brings to the front

class ItemEstadoQt final : public ItemEstado, public BotonEstado {
 public:
  ItemEstadoQt() {
    itemActivo = this;
    bandeja_ = QSystemTrayIcon::isSystemTrayAvailable();
    informe({"bandeja", bandeja_ ? "disponible" : "no-disponible"});
    // Qt says nothing when a tray host comes or goes: look every 2 s (the answer is kept by Qt's
    // own watch of the tray, so a look costs nothing).
    vigia_.setInterval(2000);
    QObject::connect(&vigia_, &QTimer::timeout, [this] {
      const bool ahora = QSystemTrayIcon::isSystemTrayAvailable();
      if (ahora == bandeja_) return;
      bandeja_ = ahora;
      informe({"bandeja", bandeja_ ? "disponible" : "no-disponible"});
      elegirCara();
    });
    vigia_.start();
    // A left click opens the menu too (X11 trays only open the context menu on a right click).
    QObject::connect(&icono_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason razon) {
      if (razon == QSystemTrayIcon::Trigger && menu_) menu_->qmenu()->popup(QCursor::pos());
    });
  }

  ~ItemEstadoQt() override {
    if (itemActivo == this) itemActivo = nullptr;
  }

  BotonEstado* boton() override { return this; }
  void setMenu(std::shared_ptr<Menu> menu) override {
    menu_ = std::static_pointer_cast<MenuQt>(std::move(menu));
    icono_.setContextMenu(menu_->qmenu());
    ventana_ = std::make_unique<VentanaEstado>(menu_->qmenu()->actions());
    ventana_->setSimbolo(iconoDe(simbolo_));
    elegirCara();
  }

  // A later start of the program: the window, where it stands in for the tray, comes forward.
  void alFrente() {
    if (!ventana_ || bandeja_ || !mostrado_) return;
    informe({"ventana-al-frente"});
    ventana_->mostrar();
  }

  void setImagen(const std::string& simbolo, const std::string& descripcion) override {
    // QSystemTrayIcon offers no accessibility text besides its tooltip, which names the program;
    // the menu's state line carries this same text, and the report line below shows it.
    icono_.setIcon(iconoDe(simbolo));
    if (mostrado_ && !icono_.isVisible()) icono_.show();
    simbolo_ = simbolo;
    if (ventana_) ventana_->setSimbolo(iconoDe(simbolo));
    informe({"icono", simbolo, descripcion});
  }
  void setTooltip(const std::string& texto) override {
    icono_.setToolTip(qtexto(texto));
    informe({"tooltip", texto});
  }
  void mostrar() override {
    mostrado_ = true;
    informe({"mostrado"});
    icono_.show();
    elegirCara();
  }
  plataforma::Presencia presencia() const override {
    return bandeja_ ? plataforma::Presencia::bandeja : plataforma::Presencia::ventanaAlFrente;
  }

 private:
  // The icon stays shown either way: where a tray host appears later, it embeds itself there.
  void elegirCara() {
    if (!ventana_ || !mostrado_) return;
    if (bandeja_) {
      ventana_->hide();
    } else {
      ventana_->mostrar();
    }
  }

  std::shared_ptr<MenuQt> menu_;  // declared first: the icon and the window let go of it before it goes
  QSystemTrayIcon icono_;
  std::unique_ptr<VentanaEstado> ventana_;
  std::string simbolo_ = simbolos::gota;
  bool bandeja_ = false;
  bool mostrado_ = false;  // nothing shows before mostrar()
  QTimer vigia_;
};

class EjecutorQt final : public Ejecutor {
 public:
  void async(Tarea tarea) override {
    QMetaObject::invokeMethod(&contexto_, [tarea = std::move(tarea)] { tarea(); }, Qt::QueuedConnection);
  }

 private:
  QObject contexto_;  // lives on the main thread, so queued calls run there
};

int argcQt = 1;
char* argvQt[] = {nullptr, nullptr};

class EscritorioQt final : public Escritorio {
 public:
  EscritorioQt(std::unique_ptr<QApplication> aplicacion, Sistema& sistema)
      : aplicacion_(std::move(aplicacion)), sistema_(sistema) {
    // Closing an alert, or the window that stands in for the tray, must never end the agent.
    QApplication::setQuitOnLastWindowClosed(false);
    // A later start of the program brings the window forward, on the main thread.
    sistema_.setAlLlamar([this] {
      principal_.async([] {
        if (itemActivo) itemActivo->alFrente();
      });
    });
  }

  void politicaAccesorio() override {
    // Nothing to do on Linux: a program without windows has no taskbar entry, and the tray icon
    // with its alerts is all that shows.
  }
  void activar() override {
    // The alert raises and activates its own window when it is shown.
  }
  void terminar(int codigo) override {
    informe({"terminar", std::to_string(codigo)});
    QCoreApplication::exit(codigo);
  }
  int correr() override { return QApplication::exec(); }
  Ejecutor& principal() override { return principal_; }

  std::size_t instancias(const std::string& identificador) override { return sistema_.instancias(identificador); }
  aplicacion::Informacion informacion() override { return sistema_.informacion(); }
  std::optional<std::string> entorno(const char* nombre) override { return sistema_.entorno(nombre); }

  void alerta(const std::string& mensaje, const std::string& informativo) override {
    QMessageBox caja(QMessageBox::NoIcon, textos::nombre, qtexto(mensaje), QMessageBox::Ok);
    caja.setTextFormat(Qt::PlainText);
    caja.setInformativeText(qtexto(informativo));
    caja.setWindowFlag(Qt::WindowStaysOnTopHint);
    informe({"alerta", mensaje, informativo});
    caja.show();
    caja.raise();
    caja.activateWindow();
    caja.exec();
    informe({"alerta-cerrada"});
  }
  void abrirUrl(const std::string& url) override {
    informe({"url", url});
    QDesktopServices::openUrl(QUrl(qtexto(url)));
  }

  std::unique_ptr<ItemEstado> crearItemEstado() override { return std::make_unique<ItemEstadoQt>(); }
  std::shared_ptr<Menu> crearMenu() override { return std::make_shared<MenuQt>(); }
  std::shared_ptr<ItemMenu> crearItemMenu(const std::string& titulo, Accion accion,
                                          const std::string& tecla) override {
    return std::make_shared<ItemMenuQt>(titulo, accion, tecla, false);
  }
  std::shared_ptr<ItemMenu> separador() override {
    return std::make_shared<ItemMenuQt>("", Accion::ninguna, "", true);
  }

 private:
  std::unique_ptr<QApplication> aplicacion_;  // first in, last out
  Sistema& sistema_;
  EjecutorQt principal_;
};

// Sets an environment variable for the lifetime of this object, then puts the old value back.
class VariableTemporal {
 public:
  VariableTemporal(const char* nombre, const char* valor) : nombre_(nombre) {
    if (const char* antes = std::getenv(nombre)) antes_ = antes;
    ::setenv(nombre, valor, 1);
  }
  ~VariableTemporal() {
    if (antes_) {
      ::setenv(nombre_, antes_->c_str(), 1);
    } else {
      ::unsetenv(nombre_);
    }
  }
  VariableTemporal(const VariableTemporal&) = delete;
  VariableTemporal& operator=(const VariableTemporal&) = delete;

 private:
  const char* nombre_;
  std::optional<std::string> antes_;
};

}  // namespace

}  // namespace rq

extern "C" __attribute__((visibility("default"))) rq::Escritorio* rq_escritorio_qt(const char* programa,
                                                                                  const char* plataformas,
                                                                                  rq::Sistema* sistema) {
  using namespace rq;
  informar = sistema->entorno("RQ_INFORME_BANDEJA") == std::optional<std::string>("1");

  // Qt aborts when the only platform it may use cannot connect; with "offscreen" last in the list
  // it falls back instead, and that fallback is how an unreachable display shows.
  static std::string nombre;
  nombre = programa != nullptr ? programa : "rivivu-quibel";
  argvQt[0] = nombre.data();
  std::unique_ptr<QApplication> aplicacion;
  {
    VariableTemporal plataforma("QT_QPA_PLATFORM", plataformas);
    aplicacion = std::make_unique<QApplication>(argcQt, argvQt);
  }
  // Qt's own buttons and dialogs speak Spanish, as the program does, whatever the system's
  // language: its Spanish translation, loaded by name.
  auto* traduccion = new QTranslator(aplicacion.get());
  const bool traducido = traduccion->load("qtbase_es", QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
                         QCoreApplication::installTranslator(traduccion);
  informe({"traduccion-qt", traducido ? "qtbase_es" : "ninguna"});
  if (QGuiApplication::platformName() == "offscreen") return nullptr;
  return new EscritorioQt(std::move(aplicacion), *sistema);
}
