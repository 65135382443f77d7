#include "escritorio_qt.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QApplication>
#include <QDesktopServices>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QOpenGLContext>
#include <QTranslator>
#include <QUrl>
#include <QGuiApplication>
#include <cstdlib>
#include <optional>
#include <string>

#include "alertas_qt.h"
#include "app/decisiones.h"
#include "bandeja_qt.h"
#include "observador_qt.h"
#include "menu_qt.h"
#include "sistema_qt.h"

namespace rq {
namespace {

class EjecutorQt final : public Ejecutor {
 public:
  void async(Tarea tarea) override {
    QMetaObject::invokeMethod(&contexto_, [tarea = std::move(tarea)] { tarea(); }, Qt::QueuedConnection);
  }

 private:
  QObject contexto_;  // lives on the main thread, so queued calls run there
};

// The application as assistive technology sees it: Qt's own, named as the user knows it.
class AplicacionAccesible final : public QAccessibleApplication {
 public:
  QString text(QAccessible::Text que) const override {
    return que == QAccessible::Name ? QString::fromUtf8(textos::nombre) : QAccessibleApplication::text(que);
  }
};

QAccessibleInterface* accesibleDeLaAplicacion(const QString& clase, QObject* objeto) {
  (void)clase;
  return objeto == qApp ? new AplicacionAccesible : nullptr;
}

int argcQt = 1;
char* argvQt[] = {nullptr, nullptr};

// The application object on Qt: the event loop as the main queue, the alerts, the browser, and
// the factory of the status item and its menu.
class EscritorioQt final : public Escritorio {
 public:
  EscritorioQt(std::unique_ptr<QApplication> aplicacion, Sistema& sistema, std::unique_ptr<ObservadorQt> observador)
      : aplicacion_(std::move(aplicacion)), sistema_(sistema), observador_(std::move(observador)) {
    // Closing an alert, or the window that stands in for the tray, must never end the agent.
    QApplication::setQuitOnLastWindowClosed(false);
    // A later start of the program brings the window forward, on the main thread, and hears what
    // the user now has.
    sistema_.setAlLlamar([this](std::string token, Responder responder) {
      principal_.async([this, token = std::move(token), responder = std::move(responder)]() mutable {
        if (item_) {
          item_->alFrente(token, std::move(responder));
        } else {
          responder(Presencia::sinPantalla);
        }
      });
    });
  }

  void activar() override { sistemaQt::activarAplicacion(); }
  void terminar(int codigo) override {
    observador_->terminar(codigo);
    QCoreApplication::exit(codigo);
  }
  int correr() override { return QApplication::exec(); }
  std::optional<bool> seguirSesion(std::function<void(bool)> alCambiar) override {
    return sistemaQt::seguirSesion(sistema_.entorno("XDG_SESSION_ID"), std::move(alCambiar), aplicacion_.get());
  }
  std::optional<bool> usuarioDelAsiento(const dueno::Usuario& uid) override {
    return sistemaQt::usuarioDelAsiento(uid, aplicacion_.get());
  }
  std::optional<bool> usuarioActivoEnElAsiento(const dueno::Usuario& uid) override {
    return sistemaQt::usuarioActivoEnElAsiento(uid, aplicacion_.get());
  }
  std::optional<std::string> asiento() override { return sistemaQt::asiento(aplicacion_.get()); }
  Ejecutor& principal() override { return principal_; }

  std::size_t instancias(const std::string& identificador) override { return sistema_.instancias(identificador); }
  std::optional<Presencia> presenciaDelOtro() override { return sistema_.presenciaDelOtro(); }
  aplicacion::Informacion informacion() override { return sistema_.informacion(); }
  std::optional<std::string> entorno(const char* nombre) override { return sistema_.entorno(nombre); }

  void alerta(const std::string& mensaje, const std::string& informativo) override {
    mostrarAlerta(mensaje, informativo, *observador_);
  }
  void cambiarAlerta(const std::string& informativo) override { rq::cambiarAlerta(informativo, *observador_); }
  void abrirUrl(const std::string& url) override {
    observador_->url(url);
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
  }

  std::unique_ptr<ItemEstado> crearItemEstado() override {
    return std::make_unique<ItemEstadoQt>(*observador_, item_);
  }
  std::shared_ptr<Menu> crearMenu() override { return std::make_shared<MenuQt>(*observador_); }
  std::shared_ptr<ItemMenu> crearItemMenu(const std::string& titulo, Accion accion,
                                          const std::string& tecla) override {
    return std::make_shared<ItemMenuQt>(titulo, accion, tecla, false, [this](int codigo) { terminar(codigo); });
  }
  std::shared_ptr<ItemMenu> separador() override {
    return std::make_shared<ItemMenuQt>("", Accion::ninguna, "", true, nullptr);
  }

 private:
  std::unique_ptr<QApplication> aplicacion_;  // first in, last out
  Sistema& sistema_;
  std::unique_ptr<ObservadorQt> observador_;
  EjecutorQt principal_;
  ItemEstadoQt* item_ = nullptr;  // the status item a later start brings forward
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
  // Qt aborts when the only platform it may use cannot connect; with "offscreen" last in the list
  // it falls back instead, and that fallback is how an unreachable display shows.
  static std::string nombre;
  nombre = programa != nullptr ? programa : "rivivu-quibel";
  argvQt[0] = nombre.data();
  std::unique_ptr<QApplication> aplicacion;
  {
    VariableTemporal plataforma("QT_QPA_PLATFORM", plataformas);
    // On Wayland the widgets draw into shared memory (wl_shm), as they do on X11. Qt's default
    // buffer integration there, wayland-egl, maps the whole OpenGL stack (EGL, Mesa's drivers:
    // some 50 MB) for windows that never use it; told to use one it cannot load, Qt falls back
    // to shared memory. Qt reads the name once, at its first look at OpenGL, made here, so the
    // variable is gone before any program this one starts (a browser) could inherit it. A name
    // the user set is theirs.
    std::optional<VariableTemporal> sinOpenGL;
    if (std::getenv("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION") == nullptr) {
      sinOpenGL.emplace("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION", "ninguna");
    }
    aplicacion = std::make_unique<QApplication>(argcQt, argvQt);
    if (sinOpenGL && QGuiApplication::platformName() == "wayland") {
      // Qt's warning that the name does not load says what is meant: quiet for this one look.
      QLoggingCategory::setFilterRules(QStringLiteral("qt.qpa.wayland.warning=false"));
      (void)QOpenGLContext::supportsThreadedOpenGL();
      QLoggingCategory::setFilterRules(QString());
    }
  }
  if (QGuiApplication::platformName() == "offscreen") return nullptr;
  // Qt's own buttons and dialogs speak Spanish, as the program does, whatever the system's
  // language: Qt's Spanish translation, loaded by name.
  auto* traduccion = new QTranslator(aplicacion.get());
  if (traduccion->load("qtbase_es", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(traduccion);
  }
  // The menu entry's name: the X11 class (WM_CLASS) and the Wayland app id, so that desktops find
  // the entry's name and icon for the window.
  const QString entrada = QString::fromStdString(sistema->informacion().identificador);
  QGuiApplication::setApplicationName(entrada);
  QGuiApplication::setDesktopFileName(entrada);
  // A screen reader announces the application by the name Qt's accessibility gives it, which is
  // the application name above, the identifier: it is told the program's own name instead.
  QAccessible::installFactory(&accesibleDeLaAplicacion);
  return new EscritorioQt(std::move(aplicacion), *sistema, crearObservador());
}
