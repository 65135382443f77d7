// The Qt status item carries out the table's row it is given, on Qt's offscreen platform with no
// session bus and no tray host: what a Mac always looks like to the Linux rows (no
// StatusNotifierItem watcher, a platform that is not xcb). The macOS row makes the status item at
// once and never the window, and a later start hears "bandeja"; Linux's row, in the very same
// place, makes the window.
#include <QApplication>
#include <QWidget>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "app/por_plataforma.h"
#include "bandeja_qt.h"
#include "menu_qt.h"
#include "observador_qt.h"

namespace rq {

// What the item tells, kept for the checks below.
class ObservadorPrueba final : public ObservadorQt {
 public:
  void bandeja(bool disponible) override { bandejas.push_back(disponible); }
  std::vector<bool> bandejas;
};

// The module's objects ask for the desktop's observer; this program makes its own.
std::unique_ptr<ObservadorQt> crearObservador() { return std::make_unique<ObservadorPrueba>(); }

}  // namespace rq

namespace {

int fallas = 0;

void comprobar(bool condicion, const char* caso, const char* que) {
  if (condicion) return;
  std::cerr << "FALLA (" << caso << "): " << que << "\n";
  ++fallas;
}

bool algunaVentanaVisible() {
  for (const QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible()) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace rq;
  using porPlataforma::Plataforma;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  QApplication aplicacion(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const struct {
    const char* caso;
    Plataforma plataforma;
    bool bandeja;
    Presencia presencia;
  } casos[] = {
      {"macOS", Plataforma::macos, true, Presencia::bandeja},
      {"Linux", Plataforma::gnuLinux, false, Presencia::ventanaAlFrente},
  };
  for (const auto& c : casos) {
    ObservadorPrueba observador;
    ItemEstadoQt* activo = nullptr;
    {
      ItemEstadoQt item(observador, activo, c.plataforma);
      item.setMenu(std::make_shared<MenuQt>(observador));
      item.mostrar();
      QApplication::processEvents();
      comprobar(observador.bandejas == std::vector<bool>{c.bandeja}, c.caso, "what the item said of the tray");
      comprobar(item.presencia() == c.presencia, c.caso, "what the item says the user has");
      comprobar(algunaVentanaVisible() != c.bandeja, c.caso, "the window shows only where there is no icon");
      if (c.bandeja) {
        std::optional<Presencia> respuesta;
        item.alFrente("", [&](Presencia p) { respuesta = p; });
        comprobar(respuesta == Presencia::bandeja, c.caso, "a later start hears bandeja at once");
      }
    }
    QApplication::processEvents();
  }
  if (fallas == 0) std::cout << "el ítem de estado cumple la fila de cada plataforma\n";
  return fallas == 0 ? 0 : 1;
}
