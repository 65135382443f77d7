// The test report channel: with RQ_INFORME_BANDEJA=1 in the environment the desktop reports on
// standard output, one tab-separated line each ("rq-informe", then the fields), what it shows:
// whether a tray host is there, the icon and its description, each alert, the menu's and the
// window's lines with their screen positions when they open, the line chosen, the URL opened and
// the end of the loop. Tests that drive the real tray of the shipped binary read these lines
// instead of guessing from pixels.
//
// It is an observer the desktop attaches at start; the widgets know nothing of it. Main thread
// only.
#pragma once

#include <memory>

#include "observador_qt.h"

namespace rq {

// The report channel when `activo`, otherwise an observer that does nothing.
std::unique_ptr<ObservadorQt> crearObservador(bool activo);

}  // namespace rq
