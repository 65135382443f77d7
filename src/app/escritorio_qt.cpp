#include "escritorio_qt.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QEvent>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QUrl>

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
        ++numero;
        const QPoint centro = menu->mapToGlobal(menu->actionGeometry(accion).center());
        if (accion->isSeparator()) {
          informe({"linea", std::to_string(numero), "separador"});
          continue;
        }
        informe({"linea", std::to_string(numero), accion->text().toStdString(),
                 accion->isEnabled() ? "activa" : "inactiva",
                 "tecla=" + accion->shortcut().toString().toStdString(),
                 accion->isCheckable() && accion->isChecked() ? "marcada" : "sin-marca",
                 std::to_string(centro.x()), std::to_string(centro.y())});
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

class ItemEstadoQt final : public ItemEstado, public BotonEstado {
 public:
  ItemEstadoQt() {
    informe({"bandeja", QSystemTrayIcon::isSystemTrayAvailable() ? "disponible" : "no-disponible"});
    // A left click opens the menu too (X11 trays only open the context menu on a right click).
    QObject::connect(&icono_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason razon) {
      if (razon == QSystemTrayIcon::Trigger && menu_) menu_->qmenu()->popup(QCursor::pos());
    });
  }

  BotonEstado* boton() override { return this; }
  void setMenu(std::shared_ptr<Menu> menu) override {
    menu_ = std::static_pointer_cast<MenuQt>(std::move(menu));
    icono_.setContextMenu(menu_->qmenu());
  }

  void setImagen(const std::string& simbolo, const std::string& descripcion) override {
    // QSystemTrayIcon offers no accessibility text besides its tooltip, which names the program;
    // the menu's state line carries this same text, and the report line below shows it.
    icono_.setIcon(iconoDe(simbolo));
    if (!icono_.isVisible()) icono_.show();
    informe({"icono", simbolo, descripcion});
  }
  void setTooltip(const std::string& texto) override {
    icono_.setToolTip(qtexto(texto));
    informe({"tooltip", texto});
  }

 private:
  std::shared_ptr<MenuQt> menu_;  // declared first: the icon lets go of it before it goes
  QSystemTrayIcon icono_;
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
    // Closing an alert must never end the agent: it has no window whose closing should.
    QApplication::setQuitOnLastWindowClosed(false);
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
  if (QGuiApplication::platformName() == "offscreen") return nullptr;
  return new EscritorioQt(std::move(aplicacion), *sistema);
}
