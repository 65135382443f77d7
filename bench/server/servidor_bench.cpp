// The local HTTP service as the agent runs it, for the benchmarks: a Servidor over a real
// reader whose meter is never present, on the real clock. Prints "escuchando <puerto>" once it
// accepts connections and runs until SIGINT or SIGTERM.
//   rq_bench_servidor [puerto]   (47823 when not given)
#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "meter/lectura.h"
#include "meter/usb.h"
#include "platform/cola.h"
#include "platform/error.h"
#include "platform/reloj.h"
#include "reader/rivivu.h"
#include "server/servidor.h"

int main(int argc, char** argv) {
  const auto puerto = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : rq::Servidor::puerto);

  // Room for the idle-connection benchmark's thousand sockets.
  rlimit limite{};
  if (getrlimit(RLIMIT_NOFILE, &limite) == 0) {
    limite.rlim_cur = limite.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limite);
  }

  // Signals are taken synchronously on this thread; every other thread inherits the mask.
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGINT);
  sigaddset(&senales, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);

  rq::ColaSerial principal("principal");
  rq::AccesoMedidor acceso;
  acceso.buscar = [] { return std::unique_ptr<rq::usb::Servicio>(); };
  acceso.idConexion = [](rq::usb::Servicio&) -> std::uint64_t { return 0; };
  acceso.leer = [](rq::usb::Servicio&) -> rq::Lectura { throw rq::ErrorMedidor::sinRespuesta(); };
  auto rivivu = rq::Rivivu::crear({std::move(acceso), &rq::relojReal(), &principal, nullptr});
  rivivu->iniciar();

  auto servidor = rq::Servidor::crear(rivivu, "bench", puerto);
  try {
    servidor->iniciar();
  } catch (const rq::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("escuchando %u\n", servidor->puertoLocal());
  std::fflush(stdout);

  int senal = 0;
  sigwait(&senales, &senal);
  std::_Exit(0);  // the benchmark only measures; no orderly teardown needed
}
