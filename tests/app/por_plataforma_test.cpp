// What each platform's shell does, row by row: the macOS and Windows rows are what a Mac or a
// Windows computer would do, proven here on the table alone (the shells that carry them out run
// only there).
#include "app/por_plataforma.h"

#include <gtest/gtest.h>

#include "platform/dueno_socket.h"

namespace rq::porPlataforma {
namespace {

using P = plataforma::Presencia;

TEST(PorPlataforma, ElIconoQueSeHace) {
  const struct {
    Plataforma plataforma;
    Anfitriones anfitriones;
    Bandeja esperada;
  } casos[] = {
      // macOS: the status item whatever the desktop looks like (QSystemTrayIcon is the menu-bar
      // item on cocoa; no D-Bus, no X11 there), including what made the window before.
      {Plataforma::macos, {.sni = false, .bus = false, .x11 = false, .xembed = false}, Bandeja::itemDeEstado},
      {Plataforma::macos, {.sni = false, .bus = true, .x11 = false, .xembed = false}, Bandeja::itemDeEstado},
      {Plataforma::macos, {.sni = true, .bus = true, .x11 = true, .xembed = true}, Bandeja::itemDeEstado},
      // Windows: the notification-area icon, always.
      {Plataforma::windows, {.sni = false, .bus = false, .x11 = false, .xembed = false}, Bandeja::areaDeNotificacion},
      {Plataforma::windows, {.sni = false, .bus = true, .x11 = true, .xembed = true}, Bandeja::areaDeNotificacion},
      // Linux: a StatusNotifierItem host first, on X11 or Wayland.
      {Plataforma::gnuLinux, {.sni = true, .bus = true, .x11 = true, .xembed = true}, Bandeja::sni},
      {Plataforma::gnuLinux, {.sni = true, .bus = true, .x11 = false, .xembed = false}, Bandeja::sni},
      // then an XEmbed tray on X11, or X11 without a session bus (only XEmbed can serve then);
      {Plataforma::gnuLinux, {.sni = false, .bus = true, .x11 = true, .xembed = true}, Bandeja::xembed},
      {Plataforma::gnuLinux, {.sni = false, .bus = false, .x11 = true, .xembed = false}, Bandeja::xembed},
      // else the window: no host yet on X11 with a bus, Wayland without a host, or no bus on Wayland.
      {Plataforma::gnuLinux, {.sni = false, .bus = true, .x11 = true, .xembed = false}, Bandeja::ventana},
      {Plataforma::gnuLinux, {.sni = false, .bus = true, .x11 = false, .xembed = false}, Bandeja::ventana},
      {Plataforma::gnuLinux, {.sni = false, .bus = false, .x11 = false, .xembed = false}, Bandeja::ventana},
  };
  for (const auto& c : casos) {
    const Anfitriones& a = c.anfitriones;
    EXPECT_EQ(bandeja(c.plataforma, a), c.esperada)
        << static_cast<int>(c.plataforma) << " sni " << a.sni << " bus " << a.bus << " x11 " << a.x11 << " xembed "
        << a.xembed;
  }
}

TEST(PorPlataforma, ComoSeComportaCadaIcono) {
  const struct {
    Bandeja bandeja;
    bool siempre, menuPropio, plantilla;
  } casos[] = {
      // The status item opens its menu itself on any click (a popup of ours would be a second
      // menu) and is a template image, drawn in the menu bar's colour. Never seen on a Mac.
      {Bandeja::itemDeEstado, true, false, true},
      {Bandeja::areaDeNotificacion, true, true, false},
      {Bandeja::sni, false, true, false},
      {Bandeja::xembed, false, true, false},
      {Bandeja::ventana, false, false, false},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(siempreVisible(c.bandeja), c.siempre) << static_cast<int>(c.bandeja);
    EXPECT_EQ(menuAlClic(c.bandeja), c.menuPropio) << static_cast<int>(c.bandeja);
    EXPECT_EQ(imagenPlantilla(c.bandeja), c.plantilla) << static_cast<int>(c.bandeja);
  }
  EXPECT_TRUE(sigueAnfitriones(Plataforma::gnuLinux));
  EXPECT_FALSE(sigueAnfitriones(Plataforma::macos));
  EXPECT_FALSE(sigueAnfitriones(Plataforma::windows));
}

TEST(PorPlataforma, LoQueContestaAUnInicioPosterior) {
  const struct {
    Bandeja bandeja;
    bool anfitrion, ventanaActiva;
    P esperada;
  } casos[] = {
      // macOS and Windows: the icon, whatever else is true.
      {Bandeja::itemDeEstado, false, false, P::bandeja},
      {Bandeja::itemDeEstado, true, true, P::bandeja},
      {Bandeja::areaDeNotificacion, false, false, P::bandeja},
      // Linux: the icon while its host shows it, else the window where it stands.
      {Bandeja::sni, true, false, P::bandeja},
      {Bandeja::xembed, true, false, P::bandeja},
      {Bandeja::sni, false, true, P::ventanaAlFrente},
      {Bandeja::xembed, false, false, P::ventanaDetras},
      {Bandeja::ventana, false, true, P::ventanaAlFrente},
      {Bandeja::ventana, false, false, P::ventanaDetras},
      {Bandeja::ventana, true, false, P::ventanaDetras},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(presencia(c.bandeja, c.anfitrion, c.ventanaActiva), c.esperada)
        << static_cast<int>(c.bandeja) << " " << c.anfitrion << " " << c.ventanaActiva;
  }
  // The macOS agent at start, as a Mac would run it: the table's icon, then the word.
  EXPECT_EQ(presencia(bandeja(Plataforma::macos, {}), false, false), P::bandeja);
}

TEST(PorPlataforma, LoDemasDeCadaPlataforma) {
  // macOS: no upgrade in place (a new bundle, taken at the next start); the peer check through
  // libproc; the system menu's own shortcuts; AppKit's activation before an alert; no logind.
  EXPECT_EQ(reglas(Plataforma::macos), (Reglas{.actualizacionEnSitio = false, .revisaPar = true,
                                               .atajosDelSistema = true, .activarAntesDeAlerta = true,
                                               .sesionLogind = false}));
  EXPECT_EQ(reglas(Plataforma::gnuLinux), (Reglas{.actualizacionEnSitio = true, .revisaPar = true,
                                                  .atajosDelSistema = false, .activarAntesDeAlerta = false,
                                                  .sesionLogind = true}));
  // Written from the Windows platform's map: the installer closes the agent for an upgrade, the
  // peer's owner comes from the TCP table.
  EXPECT_EQ(reglas(Plataforma::windows), (Reglas{.actualizacionEnSitio = false, .revisaPar = true,
                                                 .atajosDelSistema = true, .activarAntesDeAlerta = false,
                                                 .sesionLogind = false}));
}

TEST(PorPlataforma, ElSistemaDeEsteBuildCumpleSuFila) {
  // The peer check's backend carries out this build's row (on a Mac's runner, the macOS row);
  // the upgrade's backend states its rows at compile time (actualizacion_sistema.cpp).
  EXPECT_EQ(dueno::disponible(), kReglas.revisaPar);
}

}  // namespace
}  // namespace rq::porPlataforma
