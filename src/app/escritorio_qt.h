// The desktop on Qt 6 Widgets: a tray icon (QSystemTrayIcon) with our own SVG symbols, a QMenu,
// QMessageBox alerts, QDesktopServices for the browser, and Qt's event loop as the main queue.
//
// It lives in a module of its own (rivivu-quibel-bandeja.so) that the agent loads only when a
// display is named: a headless agent never maps Qt, which would cost it more memory than all the
// rest of the program. The module holds Qt and this file alone; what it needs from the system
// (instances, information, environment) it asks of the Sistema it is given.
#pragma once

#include "app/escritorio.h"

// The module's one entry point. `plataformas` is the QT_QPA_PLATFORM list to construct the Qt
// application with ("xcb;offscreen"); `sistema` must outlive the desktop. Returns a new desktop,
// or null when the display cannot be reached (Qt fell back to "offscreen"): the caller then runs
// headless. The caller owns the result.
//
// With RQ_INFORME_BANDEJA=1 in the environment, the desktop reports on standard output, one
// tab-separated line each, what it shows: the icon and its description, each alert, the menu's
// lines with their screen positions when it opens, the line chosen and the end of the loop. Tests
// that drive the real tray read these lines instead of guessing from pixels.
extern "C" rq::Escritorio* rq_escritorio_qt(const char* programa, const char* plataformas, rq::Sistema* sistema);

// The symbol's name, for dlsym().
#define RQ_ESCRITORIO_QT_SIMBOLO "rq_escritorio_qt"
using RqFabricaEscritorioQt = rq::Escritorio* (*)(const char*, const char*, rq::Sistema*);
