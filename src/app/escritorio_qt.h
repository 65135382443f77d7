// The desktop on Qt 6 Widgets, one file each: the application object with the event loop as the
// main queue and the browser (escritorio_qt.cpp), the status item with its tray icon
// (bandeja_qt), the window that stands in for the tray (ventana_qt), the menu (menu_qt), the
// alerts (alertas_qt) and the symbols (iconos_qt); an observer (observador_qt.h) watches the
// widgets, which in the shipped module does nothing.
//
// On Linux all of it is a module of its own (rivivu-quibel-bandeja.so) that the agent loads only
// when a display is named: a headless agent never maps Qt, which would cost it more memory than
// all the rest of the program. On macOS, where the menu bar is always there, the same code is
// linked into the agent. Either way what it needs from the system (instances, information,
// environment) it asks of the Sistema it is given.
#pragma once

#include "app/escritorio.h"

// The entry point. `plataformas` is the QT_QPA_PLATFORM list to construct the Qt application with
// ("xcb;offscreen"); `sistema` must outlive the desktop. Returns a new desktop, or null when the
// display cannot be reached (Qt fell back to "offscreen"): the caller then runs headless. The
// caller owns the result.
extern "C" rq::Escritorio* rq_escritorio_qt(const char* programa, const char* plataformas, rq::Sistema* sistema);

// The symbol's name, for dlsym().
#define RQ_ESCRITORIO_QT_SIMBOLO "rq_escritorio_qt"
using RqFabricaEscritorioQt = rq::Escritorio* (*)(const char*, const char*, rq::Sistema*);
