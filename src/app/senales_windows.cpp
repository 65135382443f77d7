// Windows has no signals to meet: a GUI agent is asked to quit through its window's messages
// (the desktop's WM_CLOSE, WM_ENDSESSION), and a write to a socket nobody reads only fails. What
// stands in for SIGINT and SIGTERM is a console's control events, which reach the development
// agent run in a console window: Ctrl+C and Ctrl+Break as SIGINT; closing the console, logging
// off and shutting down as SIGTERM. Each is handed to `alRecibir` on the loop of the small
// watchers.
#if !defined(_WIN32)
#error "senales_windows.cpp is the Windows backend"
#endif

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "app/senales.h"
#include "platform/bucle.h"

namespace rq::senales {

namespace {

// Where the handler hands what it is told.
struct Destino {
  BucleEventos* bucle;
  std::function<void(int)> alRecibir;
};

// The one Fin's, for the handler; null until it exists.
std::atomic<Destino*> estadoDelFin{nullptr};

BOOL WINAPI alLlegar(DWORD evento) {
  Destino* estado = estadoDelFin.load();
  if (estado == nullptr) return FALSE;
  const bool interrumpir = evento == CTRL_C_EVENT || evento == CTRL_BREAK_EVENT;
  const int senal = interrumpir ? SIGINT : SIGTERM;
  estado->bucle->async([estado, senal] { estado->alRecibir(senal); });
  // Windows ends the process as soon as the handler of a closing console or session returns:
  // the normal quit gets the few seconds Windows allows to end it first.
  if (!interrumpir) ::Sleep(4000);
  return TRUE;
}

}  // namespace

struct Fin::Estado : Destino {};

void prepararProceso() {
  // Nothing to mend: a GUI program starts without standard handles, and no write raises a signal.
}

std::string nombre(int senal) {
  switch (senal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "la señal " + std::to_string(senal);
  }
}

Fin::Fin(BucleEventos& bucle, std::function<void(int)> alRecibir) : estado_(new Estado{{&bucle, std::move(alRecibir)}}) {
  estadoDelFin = estado_;
  ::SetConsoleCtrlHandler(alLlegar, TRUE);
}

}  // namespace rq::senales
