// The command that runs with the emulated meter: started, watched and ended by the launcher.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "emulador.h"

namespace rq::emulado {

// SIGUSR1 alone, as a set: the signal that plugs and unplugs the meter.
sigset_t senalUsuario();

// Starts `comando` and runs the main loop until it ends: SIGUSR1 plugs or unplugs the meter,
// SIGTERM and SIGINT go on to the command. Returns the command's exit code (128 + the signal
// when a signal ended it), 127 when it could not be started, 125 for a failure of the launcher.
// Expects SIGUSR1 blocked in every thread; the command starts with it unblocked. With
// comoUsuario, the command runs without the capabilities that let root open any file, so that
// file permissions hold for it as for a user.
int ejecutar(std::vector<std::string> comando, Emulador& emulador, bool comoUsuario);

}  // namespace rq::emulado
