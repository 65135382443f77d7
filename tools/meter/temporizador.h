// Timers of the launcher, on GLib's default main context, where the emulator does all its work.
#pragma once

#include <functional>

namespace rq::emulado {

// Runs `tarea` on the main loop `segundos` from now (to the millisecond), and again each
// `segundos` for as long as it returns true.
void despues(double segundos, std::function<bool()> tarea);

}  // namespace rq::emulado
