// How many files, sockets and pipes the agent may hold open at once. Every waiting page holds a
// connection; the meter (libusb and its device monitor), the log and the later start need their
// own descriptors besides. Desktops start programs with a soft limit (1024 on Linux) far below
// the hard one, so the agent raises its soft limit to the hard one before anything opens.
//
// Linux and macOS: RLIMIT_NOFILE. Windows has no such per-process limit on handles: nothing to
// raise there, and nothing is reported.
//
// Threading contract: elevarLimite once, at start, before other threads open descriptors.
#pragma once

#include <cstdint>
#include <optional>

namespace rq::descriptores {

// Fewer descriptors than this and the agent cannot work: its loops, the log, the USB bus, the
// later start, the listener and a few pages.
inline constexpr std::uint64_t minimo = 64;

// Raises the soft limit to the hard one (macOS: at most OPEN_MAX, all setrlimit accepts there).
// Gives the limit now in force; nothing where the system has no such limit.
std::optional<std::uint64_t> elevarLimite();

// Whoever finds the process out of descriptors says so here (the listener, when accept fails
// with EMFILE or ENFILE); whoever must recover once they are back compares the count (the USB
// layer: libusb's device monitor drops a device that arrives meanwhile and never tries it again).
// Any thread.
void agotados();
std::uint64_t vecesAgotados();

}  // namespace rq::descriptores
