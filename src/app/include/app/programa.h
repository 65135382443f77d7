// The agent's program entry, shared by every agent binary: each gives only its USB bus (the real
// one over libusb, or a simulated meter for development).
#pragma once

#include <memory>
#include <string>

#include "app/app_delegate.h"
#include "app/escritorio.h"
#include "meter/usb.h"

namespace rq {

// Values set once at program entry and never changed afterwards: the application object, and the
// delegate, which this reference keeps for the whole run.
extern Escritorio* app;
extern std::shared_ptr<AppDelegate> delegado;

// Fixes the process-wide values, builds the desktop (Qt with a display, headless without), creates
// the delegate, runs the startup sequence inside the event loop and runs the loop. When the loop
// ends the process ends with its code, without tearing anything down: the reader's watch thread
// may be in the middle of a download. Reads no arguments; `programa` is argv[0].
// Raises the limit of open descriptors as far as the system lets (platform/descriptores.h), before
// anything opens one. When it stays below what the agent needs, says so on standard error and in
// the log, in the user's words, and gives false: the agent must end (with a non-zero code). The
// HTTP service's cap on open connections follows the limit in force (red::Escucha::maxAbiertasPara).
bool prepararDescriptores();
// A start that cannot go on: "Rivivu Quibel no pudo iniciar: <motivo>" on standard error and in
// the log (its pending lines let out, 2 s at most).
void noPudoIniciar(const std::string& motivo);

[[noreturn]] void ejecutarAgente(const char* programa, usb::Bus& bus);

}  // namespace rq
