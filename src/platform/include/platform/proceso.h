// What the running process asks of the operating system itself: its executable's path and the
// name of a thread. One backend file per system (proceso_linux.cpp, proceso_macos.cpp).
#pragma once

#include <optional>
#include <string>

namespace rq::proceso {

// The running executable's full path, or nothing when the system does not tell.
std::optional<std::string> rutaEjecutable();
// Names the calling thread as the system's tools show it; the system may cut the name.
void nombrarEsteHilo(const std::string& nombre);

}  // namespace rq::proceso
