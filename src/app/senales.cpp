#include "app/senales.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/cola.h"

namespace rq::senales {
namespace {

// The pipe's write end, for the handler; -1 until a Fin exists.
volatile sig_atomic_t escritura = -1;

constexpr int finales[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void alLlegar(int senal) {
  const int guardado = errno;
  const unsigned char numero = static_cast<unsigned char>(senal);
  // Async-signal-safe; a full pipe only loses a repeat of a signal already on its way.
  if (escritura >= 0) (void)!::write(escritura, &numero, 1);
  errno = guardado;
}

}  // namespace

void prepararProceso() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: every lower one is open by now.
    const int nulo = ::open("/dev/null", O_RDWR);
    if (nulo >= 0 && nulo != fd) {
      ::dup2(nulo, fd);
      ::close(nulo);
    }
  }
  struct sigaction ignorar {};
  ignorar.sa_handler = SIG_IGN;
  sigemptyset(&ignorar.sa_mask);
  ::sigaction(SIGPIPE, &ignorar, nullptr);
}

std::string nombre(int senal) {
  switch (senal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "la señal " + std::to_string(senal);
  }
}

Fin::Fin(std::function<void(int)> alRecibir) : alRecibir_(std::move(alRecibir)) {
  int tubo[2];
  // pipe and fcntl rather than pipe2, which macOS lacks; at start, before anything starts a program.
  if (::pipe(tubo) != 0 || ::fcntl(tubo[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(tubo[1], F_SETFD, FD_CLOEXEC) != 0)
    std::abort();
  // Only the writing end is non-blocking: the handler must never wait, the thread must.
  ::fcntl(tubo[1], F_SETFL, O_NONBLOCK);
  lectura_ = tubo[0];
  escritura = tubo[1];
  hilo_ = hiloNombrado("senales", [this] { atender(); });
  hilo_.detach();
  struct sigaction accion {};
  accion.sa_handler = alLlegar;
  sigemptyset(&accion.sa_mask);
  // Restarted: the other threads' waits and reads do not see an interruption.
  accion.sa_flags = SA_RESTART;
  for (int senal : finales) {
    // A signal the process was started to ignore (nohup, a background job of a script) stays
    // ignored, as whoever started it asked.
    struct sigaction antes {};
    if (::sigaction(senal, nullptr, &antes) == 0 && antes.sa_handler == SIG_IGN) continue;
    ::sigaction(senal, &accion, nullptr);
  }
}

void Fin::atender() {
  for (;;) {
    unsigned char numero = 0;
    const ssize_t leido = ::read(lectura_, &numero, 1);
    if (leido == 1) {
      alRecibir_(numero);
    } else if (leido < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace rq::senales
