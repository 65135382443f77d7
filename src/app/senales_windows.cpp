// Windows has no signals to meet: a GUI agent is asked to quit through its window's messages
// (the desktop's WM_CLOSE, WM_ENDSESSION), and a write to a socket nobody reads only fails. What
// stands in for SIGINT and SIGTERM is a console's control events, which reach the development
// agent run in a console window: Ctrl+C and Ctrl+Break as SIGINT; closing the console, logging
// off and shutting down as SIGTERM. Each is handed to `alRecibir` on the thread "senales".
#if !defined(_WIN32)
#error "senales_windows.cpp is the Windows backend"
#endif

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "app/senales.h"
#include "platform/cola.h"

namespace rq::senales {
namespace {

// The semaphore the handler raises, and the event it carries; null until a Fin exists.
std::atomic<HANDLE> aviso{nullptr};
std::atomic<int> ultima{0};

BOOL WINAPI alLlegar(DWORD evento) {
  const HANDLE semaforo = aviso.load();
  if (semaforo == nullptr) return FALSE;
  const bool interrumpir = evento == CTRL_C_EVENT || evento == CTRL_BREAK_EVENT;
  ultima = interrumpir ? SIGINT : SIGTERM;
  ::ReleaseSemaphore(semaforo, 1, nullptr);
  // Windows ends the process as soon as the handler of a closing console or session returns:
  // the normal quit gets the few seconds Windows allows to end it first.
  if (!interrumpir) ::Sleep(4000);
  return TRUE;
}

}  // namespace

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

Fin::Fin(std::function<void(int)> alRecibir) : alRecibir_(std::move(alRecibir)) {
  const HANDLE semaforo = ::CreateSemaphoreW(nullptr, 0, 64, nullptr);
  if (semaforo == nullptr) std::abort();
  aviso = semaforo;
  hilo_ = hiloNombrado("senales", [this] { atender(); });
  hilo_.detach();
  ::SetConsoleCtrlHandler(alLlegar, TRUE);
}

void Fin::atender() {
  for (;;) {
    if (::WaitForSingleObject(aviso.load(), INFINITE) != WAIT_OBJECT_0) return;
    alRecibir_(ultima.load());
  }
}

}  // namespace rq::senales
