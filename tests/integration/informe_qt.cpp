// The report channel of the tray module's test build: the desktop reports on standard output,
// one tab-separated line each ("rq-informe", then the fields), what it shows: whether a tray host
// is there, the icon and its description, each alert, the menu's and the window's lines with
// their screen positions when they open, the line chosen, the URL opened and the end of the loop.
// Tests that drive the real tray of the agent read these lines instead of guessing from pixels.
//
// It is the desktop's observer in this build of the module (the shipped one watches nothing);
// the widgets know nothing of it. Main thread only.
#include <QAction>
#include <QActionEvent>
#include <QEvent>
#include <QMenu>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "observador_qt.h"
#include "ventana_qt.h"

namespace rq {
namespace {

void escribir(const std::vector<std::string>& campos) {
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

std::string n(int valor) { return std::to_string(valor); }

void marco(const char* que, const QRect& r) { escribir({que, n(r.x()), n(r.y()), n(r.width()), n(r.height())}); }

// One line of the menu (or of the window that stands in for it) with the screen position of its
// centre.
void linea(int numero, const QAction* accion, QPoint centro) {
  if (accion->isSeparator()) {
    escribir({"linea", n(numero), "separador"});
    return;
  }
  escribir({"linea", n(numero), accion->text().toStdString(), accion->isEnabled() ? "activa" : "inactiva",
            "tecla=" + accion->shortcut().toString().toStdString(),
            accion->isCheckable() && accion->isChecked() ? "marcada" : "sin-marca", n(centro.x()), n(centro.y())});
}

class Informe final : public QObject, public ObservadorQt {
 public:
  void menu(QMenu& menu) override { menu.installEventFilter(this); }
  void ventana(VentanaEstado& ventana) override {
    ventana_ = &ventana;
    ventana.installEventFilter(this);
  }

  void bandeja(bool disponible) override { escribir({"bandeja", disponible ? "disponible" : "no-disponible"}); }
  void icono(const std::string& simbolo, const std::string& descripcion) override {
    escribir({"icono", simbolo, descripcion});
  }
  void iconoInvalido(const std::string& simbolo) override { escribir({"icono-invalido", simbolo}); }
  void tooltip(const std::string& texto) override { escribir({"tooltip", texto}); }
  void ventanaCerradaPorElUsuario() override { escribir({"ventana-oculta"}); }
  void ventanaAlFrente() override { escribir({"ventana-al-frente"}); }
  void respuestaLlamada(Presencia presencia) override { escribir({"respuesta", std::string(palabra(presencia))}); }
  void alerta(const std::string& mensaje, const std::string& informativo) override {
    escribir({"alerta", mensaje, informativo});
  }
  void botonAlerta(const std::string& texto) override { escribir({"alerta-boton", texto}); }
  void alertaCerrada() override { escribir({"alerta-cerrada"}); }
  void alertaCambiada(const std::string& informativo) override { escribir({"alerta-cambiada", informativo}); }
  void url(const std::string& url) override { escribir({"url", url}); }
  void terminar(int codigo) override { escribir({"terminar", n(codigo)}); }

  bool eventFilter(QObject* objeto, QEvent* evento) override {
    if (auto* menu = qobject_cast<QMenu*>(objeto)) {
      verMenu(*menu, *evento);
    } else if (objeto == ventana_) {
      verVentana(*ventana_, *evento);
    }
    return false;
  }

 private:
  VentanaEstado* ventana_ = nullptr;  // lives as long as the desktop
  bool minimizada_ = false;

  void verMenu(QMenu& menu, QEvent& evento) {
    switch (evento.type()) {
      case QEvent::ActionAdded: {
        QAction* accion = static_cast<QActionEvent&>(evento).action();
        QObject::connect(accion, &QAction::triggered, this,
                         [accion] { escribir({"elegido", accion->text().toStdString()}); });
        break;
      }
      case QEvent::Show: {
        marco("menu-abierto", menu.geometry());
        int numero = 0;
        for (QAction* accion : menu.actions()) {
          linea(++numero, accion, menu.mapToGlobal(menu.actionGeometry(accion).center()));
        }
        break;
      }
      case QEvent::Hide: escribir({"menu-cerrado"}); break;
      default: break;
    }
  }

  void verVentana(VentanaEstado& ventana, QEvent& evento) {
    if (evento.type() == QEvent::Show) {
      // Reported once laid out and mapped, so the positions are the real ones.
      QTimer::singleShot(0, &ventana, [this, &ventana] {
        if (!ventana.isVisible()) return;
        marco("ventana-abierta", ventana.frameGeometry());
        int numero = 0;
        for (const VentanaEstado::Linea& l : ventana.lineas()) {
          const QPoint centro = l.widget ? l.widget->mapToGlobal(l.widget->rect().center()) : QPoint();
          linea(++numero, l.accion, centro);
        }
        // The buttons its flags ask the frame for.
        const Qt::WindowFlags banderas = ventana.windowFlags();
        std::vector<std::string> botones = {"ventana-botones"};
        if (banderas & Qt::WindowMinimizeButtonHint) botones.push_back("minimizar");
        if (banderas & Qt::WindowMaximizeButtonHint) botones.push_back("maximizar");
        if (banderas & Qt::WindowCloseButtonHint) botones.push_back("cerrar");
        escribir(botones);
        // RQ_INFORME_MINIMIZAR: the first time it opens, minimised as a frame's own button does it
        // (a frame Qt draws, on Wayland, offers that button whatever the flags say).
        if (!minimizada_ && qEnvironmentVariableIsSet("RQ_INFORME_MINIMIZAR") && ventana.windowHandle() != nullptr) {
          minimizada_ = true;
          escribir({"ventana-minimizada"});
          ventana.windowHandle()->setWindowState(Qt::WindowMinimized);
        }
      });
    } else if (evento.type() == QEvent::Hide) {
      escribir({"ventana-cerrada"});
    }
  }
};

}  // namespace

std::unique_ptr<ObservadorQt> crearObservador() { return std::make_unique<Informe>(); }

}  // namespace rq
