// What the shell does differently on each platform, as pure functions of the platform and of what
// the desktop offers at the moment: which status icon to make, what a later start is answered,
// whether the upgrade watch and the check of the connection's peer run, and the few ways the
// menu and the alerts differ. The shells (Qt, Win32) only carry out what these say, and every
// platform's rows are proven by the unit tests on any machine (tests/app/por_plataforma_test.cpp).
//
// Header only and constexpr: the Qt module links nothing of ours but reads this.
#pragma once

#include "platform/plataforma.h"

namespace rq::porPlataforma {

enum class Plataforma { gnuLinux, macos, windows };

// The platform this build is for: the one place in the shell that asks which it is.
inline constexpr Plataforma kEsta =
#if defined(__linux__)
    Plataforma::gnuLinux;
#elif defined(__APPLE__)
    Plataforma::macos;
#elif defined(_WIN32)
    Plataforma::windows;
#else
#error "¿Qué plataforma es esta? Agregá su fila a app/por_plataforma.h"
#endif

// The kinds of status icon a shell knows how to make.
enum class Bandeja {
  ventana,             // no tray host: the small window stands in for the icon (Linux)
  sni,                 // a StatusNotifierItem, registered with the host on the session bus (Linux)
  xembed,              // an icon docked in an XEmbed system tray on the X server (Linux on X11)
  itemDeEstado,        // the menu-bar status item: Qt's QSystemTrayIcon on cocoa (macOS)
  areaDeNotificacion,  // the notification-area icon, Shell_NotifyIcon (Windows)
};

// What the desktop shows of tray hosts right now. Only Linux has a choice to make from it.
struct Anfitriones {
  bool sni = false;     // a StatusNotifierItem host is registered on the session bus
  bool bus = true;      // there is a session bus at all
  bool x11 = false;     // the Qt platform is X11 ("xcb")
  bool xembed = false;  // an XEmbed tray holds the screen's system tray selection
};

// The icon to make. macOS: the status item, always (the menu bar is always there). Windows: the
// notification-area icon (the shell adds it again when Explorer restarts). Linux: a
// StatusNotifierItem when its host is there; else, on X11, an XEmbed icon when an XEmbed tray is
// there or no session bus exists (then only XEmbed can ever serve); else the window.
constexpr Bandeja bandeja(Plataforma plataforma, const Anfitriones& a) {
  switch (plataforma) {
    case Plataforma::macos: return Bandeja::itemDeEstado;
    case Plataforma::windows: return Bandeja::areaDeNotificacion;
    case Plataforma::gnuLinux: break;
  }
  if (a.sni) return Bandeja::sni;
  if (a.x11 && (!a.bus || a.xembed)) return Bandeja::xembed;
  return Bandeja::ventana;
}

// Whether tray hosts come and go, so that the shell follows them (the StatusNotifierItem host on
// the session bus, the XEmbed tray on the X server) and may change its icon's kind: Linux only.
constexpr bool sigueAnfitriones(Plataforma plataforma) { return plataforma == Plataforma::gnuLinux; }

// Whether the icon is a template image, drawn by the system in the colour of the bar it sits in
// (QIcon::setIsMask): the macOS status item, so that it follows light and dark menu bars.
constexpr bool imagenPlantilla(Bandeja b) { return b == Bandeja::itemDeEstado; }

// Whether the icon shows for as long as the agent runs, whatever the desktop does: the menu bar
// and the taskbar are always there. A Linux tray icon shows only while its host does.
constexpr bool siempreVisible(Bandeja b) { return b == Bandeja::itemDeEstado || b == Bandeja::areaDeNotificacion; }

// Whether the shell itself opens the menu on a plain (left) click. X11 and StatusNotifierItem
// trays open the context menu only on a right click, and Windows opens none by itself; the macOS
// status item opens its menu on any click, where a popup of ours would be a second menu.
constexpr bool menuAlClic(Bandeja b) { return b == Bandeja::sni || b == Bandeja::xembed || b == Bandeja::areaDeNotificacion; }

// What a later start of the program is answered (the word on the later-start socket): the icon
// while it shows (`anfitrion`: a Linux tray host shows it now), otherwise the window, in front
// only when it took the focus (`ventanaActiva`).
constexpr plataforma::Presencia presencia(Bandeja b, bool anfitrion, bool ventanaActiva) {
  if (b != Bandeja::ventana && (siempreVisible(b) || anfitrion)) return plataforma::Presencia::bandeja;
  return ventanaActiva ? plataforma::Presencia::ventanaAlFrente : plataforma::Presencia::ventanaDetras;
}

// The rest of what differs, one row per platform.
struct Reglas {
  // A package replaces the running executable in place and the agent watches for it (Linux's
  // dpkg). A Mac gets a new bundle, taken at the next start; Windows' installer closes the agent.
  bool actualizacionEnSitio;
  // The HTTP service serves only connections whose peer is one of this user's processes.
  bool revisaPar;
  // The menu's key equivalents are the system menu's own shortcuts (macOS draws and handles
  // them); elsewhere the window draws them beside each line and the tray menu shows none.
  bool atajosDelSistema;
  // The application must be made active before an alert, or it may open behind the window in
  // front (an agent without a Dock icon is never active by itself).
  bool activarAntesDeAlerta;
  // Which login session is at the screen comes from logind on the system bus.
  bool sesionLogind;
  bool operator==(const Reglas&) const = default;
};

constexpr Reglas reglas(Plataforma plataforma) {
  switch (plataforma) {
    case Plataforma::gnuLinux:
      return {.actualizacionEnSitio = true, .revisaPar = true, .atajosDelSistema = false,
              .activarAntesDeAlerta = false, .sesionLogind = true};
    case Plataforma::macos:
      return {.actualizacionEnSitio = false, .revisaPar = true, .atajosDelSistema = true,
              .activarAntesDeAlerta = true, .sesionLogind = false};
    case Plataforma::windows:
      break;
  }
  // Windows: the installer closes the agent for an upgrade; the peer's owner comes from the TCP
  // table and the process's token; the Win32 menu underlines its access keys itself.
  return {.actualizacionEnSitio = false, .revisaPar = true, .atajosDelSistema = true,
          .activarAntesDeAlerta = false, .sesionLogind = false};
}

inline constexpr Reglas kReglas = reglas(kEsta);

}  // namespace rq::porPlataforma
