#include "app/senales.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cerrno>
#include <cstdlib>

#include "platform/bucle.h"

namespace rq::senales {
namespace {

constexpr int finales[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

struct Fin::Estado {
  explicit Estado(asio::io_context& contexto) : senales(contexto) {}
  asio::signal_set senales;
  std::function<void(int)> alRecibir;

  // On the loop: each signal that arrives, then the wait for the next.
  void esperar() {
    senales.async_wait([this](const asio::error_code& error, int senal) {
      if (error) return;  // the set was cancelled
      esperar();
      alRecibir(senal);
    });
  }
};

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

Fin::Fin(BucleEventos& bucle, std::function<void(int)> alRecibir) : estado_(new Estado(bucle.contexto())) {
  estado_->alRecibir = std::move(alRecibir);
  for (int senal : finales) {
    // A signal the process was started to ignore (nohup, a background job of a script) stays
    // ignored, as whoever started it asked.
    struct sigaction antes {};
    if (::sigaction(senal, nullptr, &antes) == 0 && antes.sa_handler == SIG_IGN) continue;
    // Asio's handler writes the signal into its own pipe, which the loop reads.
    estado_->senales.add(senal);
    // Restarted: the other threads' reads and waits do not see an interruption (Asio installs its
    // handler without SA_RESTART).
    struct sigaction suya {};
    if (::sigaction(senal, nullptr, &suya) == 0) {
      suya.sa_flags |= SA_RESTART;
      ::sigaction(senal, &suya, nullptr);
    }
  }
  // Made before the loop runs, or on it: the set is the loop's from here on.
  bucle.async([estado = estado_] { estado->esperar(); });
}

}  // namespace rq::senales
