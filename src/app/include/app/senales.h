// How the agent meets the signals that the system and the user send a process: SIGTERM (logout,
// shutdown, `kill`), SIGINT (Ctrl-C in a terminal) and SIGHUP (the terminal went away) end it
// through its normal quit, as "Salir" does; SIGPIPE never ends it.
#pragma once

#include <functional>
#include <string>

namespace rq {
class BucleEventos;
}

namespace rq::senales {

// Makes the process safe to run whatever it was started with: standard input, output and error
// that were closed are opened on /dev/null (else the next file or socket opened would take their
// number, and an alert written to standard error would land in it), and SIGPIPE is ignored
// process-wide (a write to a pipe or socket nobody reads fails with EPIPE instead of ending the
// agent). Call first thing in main(); calling it again changes nothing.
void prepararProceso();

// The name by which a signal is known ("SIGTERM"), for the log.
std::string nombre(int senal);

// From construction on, SIGTERM, SIGINT and SIGHUP no longer end the process: each is handed to
// `alRecibir` (with its number) on the loop `bucle` (bucle.h), which Asio's handler wakes through a
// pipe of its own; `alRecibir` must return quickly (post the quit). A signal that the process was
// started to ignore (nohup) stays ignored.
// Built once, for the whole run; never destroyed (a handler may run until the process ends).
class Fin {
 public:
  Fin(BucleEventos& bucle, std::function<void(int senal)> alRecibir);
  Fin(const Fin&) = delete;
  Fin& operator=(const Fin&) = delete;

 private:
  struct Estado;
  Estado* estado_;  // never freed, as the Fin is never destroyed
};

}  // namespace rq::senales
