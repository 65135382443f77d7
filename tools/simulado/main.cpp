// rivivu-quibel-simulado: the agent over a simulated meter, for the page's developers. The same
// program as rivivu-quibel in every respect but its USB bus; the options shape the meter.
#if defined(__linux__) || defined(__APPLE__)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#elif defined(_WIN32)
// No signals: the meter is plugged and unplugged by the options' timers only.
#else
#error "rivivu-quibel-simulado: no way to plug the meter known for this system"
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/programa.h"
#include "meter/protocolo.h"
#include "simulacion/medidor_simulado.h"
#include "ocupante.h"
#include "opciones.h"
#include "origenes.h"
#include "platform/cola.h"
#include "platform/reloj.h"
#include "server/http.h"
#include "server/servidor.h"

namespace {

using rq::simulado::Opciones;

// The description of a meter whose interface fails to open as asked.
rq::simulado::Descripcion descripcionCon(rq::herramientas::FallaAlAbrir falla) {
  rq::simulado::Descripcion d;
  if (falla == rq::herramientas::FallaAlAbrir::permiso) rq::simulado::sinPermisoAlAbrir(d);
  if (falla == rq::herramientas::FallaAlAbrir::ocupado) rq::simulado::ocupadoAlAbrir(d);
  return d;
}

using Reloj = std::chrono::steady_clock;

constexpr const char* nombre = "rivivu-quibel-simulado";

double segundosMonotonos(Reloj::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

#if defined(__linux__) || defined(__APPLE__)
// SIGUSR1 reaches the control thread through a pipe: the handler writes one byte (all a handler
// may do), the thread waits for it with poll() and a time-out. POSIX alone, so macOS builds it
// too (it has no sigtimedwait).
int tuboSenal[2] = {-1, -1};

extern "C" void alSenal(int) {
  const int guardado = errno;
  const char byte = 1;
  if (::write(tuboSenal[1], &byte, 1) < 0) {
    // The pipe is full: a wake-up is already waiting.
  }
  errno = guardado;
}

// Blocks SIGUSR1 in every thread to come and hands it to the pipe; false when that fails.
bool prepararSenal() {
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);
  if (::pipe(tuboSenal) != 0) return false;
  for (int fd : tuboSenal) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(tuboSenal[0], F_SETFL, O_NONBLOCK);
  ::fcntl(tuboSenal[1], F_SETFL, O_NONBLOCK);
  struct sigaction accion {};
  accion.sa_handler = alSenal;
  sigemptyset(&accion.sa_mask);
  accion.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &accion, nullptr);
  return true;
}

// On the control thread: takes SIGUSR1 there alone.
void recibirSenalAqui() {
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &senales, nullptr);
}

// Waits up to `segundos` for SIGUSR1; whether it came.
bool esperarSenal(double segundos) {
  pollfd tubo{tuboSenal[0], POLLIN, 0};
  if (::poll(&tubo, 1, static_cast<int>(std::ceil(segundos * 1000.0))) <= 0) return false;
  char bytes[16];
  return ::read(tuboSenal[0], bytes, sizeof bytes) > 0;
}
#elif defined(_WIN32)
bool prepararSenal() { return true; }
void recibirSenalAqui() {}
bool esperarSenal(double segundos) {
  std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
  return false;
}
#endif

// Plugs and unplugs the simulated meter: on SIGUSR1 and on the timers of the options. Runs on a
// thread of its own, the only one that takes SIGUSR1; every other thread keeps the signal
// blocked (the mask is set before any thread exists and is inherited).
class Control {
 public:
  Control(rq::simulado::Bus& bus, Opciones op, Reloj::time_point base)
      : op_(std::move(op)), base_(base) {

    medidor_ = bus.conectar(descripcionCon(op_.fallaAlAbrir));
    medidor_->comoMedidor(op_.serie, op_.registros);
    // The serial-number command goes unanswered for the first `fallos` attempts of each
    // attachment, as when the meter does not show "Lnk"; then the meter answers at once.
    medidor_->responder(rq::protocolo::comandoSerie, [this](int) {
      if (intentos_.fetch_add(1) < op_.fallos) return rq::simulado::silencio();
      return rq::simulado::respuestaSerie(op_.serie);
    });

    std::fprintf(stderr, "medidor simulado: serie \"%s\", %zu bytes de registros (%s)\n", op_.serie.c_str(),
                 op_.registros.size(), op_.archivoRegistros.empty() ? "ejemplo incorporado" : op_.archivoRegistros.c_str());
    if (op_.enchufado && op_.conectarTras == 0.0) {
      anunciar(true);
      programarDesde(true);
    } else {
      // Out before the reader's watch loop starts: it never sees this first attachment.
      medidor_->desconectar();
      if (op_.enchufado) proximo_ = Reloj::now() + aDuracion(op_.conectarTras);
      if (!op_.enchufado) std::fprintf(stderr, "medidor simulado: desenchufado (SIGUSR1 lo enchufa)\n");
    }
    std::fflush(stderr);
    hilo_ = rq::hiloNombrado("medidor-control", [this] { correr(); });
    hilo_.detach();
  }

 private:
  static Reloj::duration aDuracion(double s) {
    return std::chrono::duration_cast<Reloj::duration>(rq::duracionDe(s));
  }

  void correr() {
    recibirSenalAqui();
    for (;;) {
      double espera = op_.traza ? 0.005 : 3600.0;
      if (proximo_) {
        espera = std::min(espera, std::max(0.0, std::chrono::duration<double>(*proximo_ - Reloj::now()).count()));
      }
      const bool senal = esperarSenal(espera);
      if (senal || (proximo_ && Reloj::now() >= *proximo_)) alternar();
      if (op_.traza) volcarEventos();
    }
  }

  void alternar() {
    const bool enchufar = !medidor_->conectado();
    if (enchufar) {
      intentos_ = 0;
      medidor_->conectar();
    } else {
      medidor_->desconectar();
    }
    anunciar(enchufar);
    programarDesde(enchufar);
  }

  void programarDesde(bool enchufado) {
    const auto& tras = enchufado ? op_.desenchufarTras : op_.reenchufarTras;
    proximo_.reset();
    if (tras) proximo_ = Reloj::now() + aDuracion(*tras);
  }

  void anunciar(bool enchufado) {
    const char* que = enchufado ? "enchufado" : "desenchufado";
    if (op_.traza) {
      std::fprintf(stderr, "traza %.6f %s\n", segundosMonotonos(Reloj::now()), que);
    } else {
      std::fprintf(stderr, "medidor simulado: %s\n", que);
    }
    std::fflush(stderr);
  }

  // The steps of the USB exchange, with their time on the monotonic clock.
  void volcarEventos() {
    using Tipo = rq::simulado::Evento::Tipo;
    const auto eventos = medidor_->eventos();
    for (; vistos_ < eventos.size(); ++vistos_) {
      const auto& e = eventos[vistos_];
      const double t = segundosMonotonos(base_) + e.t;
      switch (e.tipo) {
        case Tipo::apertura: std::fprintf(stderr, "traza %.6f apertura\n", t); break;
        case Tipo::aperturaFallida: std::fprintf(stderr, "traza %.6f apertura-fallida\n", t); break;
        case Tipo::cierre: std::fprintf(stderr, "traza %.6f cierre\n", t); break;
        case Tipo::envio:
          std::fprintf(stderr, "traza %.6f envio 0x%02X 0x%02X\n", t, e.endpoint, e.datos.size() > 1 ? e.datos[1] : 0);
          break;
        case Tipo::lectura: std::fprintf(stderr, "traza %.6f lectura 0x%02X %zu\n", t, e.endpoint, e.tam); break;
        case Tipo::aborto: std::fprintf(stderr, "traza %.6f aborto 0x%02X\n", t, e.endpoint); break;
      }
    }
    std::fflush(stderr);
  }

  const Opciones op_;
  const Reloj::time_point base_;
  std::shared_ptr<rq::simulado::Dispositivo> medidor_;
  std::atomic<int> intentos_{0};
  std::optional<Reloj::time_point> proximo_;  // next plug or unplug by timer
  std::size_t vistos_ = 0;
  std::thread hilo_;
};

}  // namespace

int main(int argc, char** argv) {
  auto pedido = rq::simulado::leerOpciones(std::vector<std::string>(argv + 1, argv + argc));
  if (std::holds_alternative<rq::simulado::Ayuda>(pedido)) {
    std::fputs(rq::simulado::textoAyuda(nombre).c_str(), stdout);
    return 0;
  }
  if (const auto* error = std::get_if<rq::simulado::ErrorDeUso>(&pedido)) {
    std::fprintf(stderr, "%s: %s\nProbá '%s --help'.\n", nombre, error->mensaje.c_str(), nombre);
    return 2;
  }

  // An agent already on the port would answer the page in place of this one.
  if (auto otro = rq::simulado::ocupanteDelPuerto(rq::Servidor::puerto)) {
    std::fprintf(stderr,
                 "%s: %s ya atiende en 127.0.0.1:%u; cerralo antes de usar el agente de desarrollo (la página "
                 "hablaría con ese y no con el medidor simulado).\n",
                 nombre, otro->c_str(), static_cast<unsigned>(rq::Servidor::puerto));
    return 1;
  }
  rq::http::OrigenesDeDesarrollo::servir(std::get<Opciones>(pedido).origenes);

  // SIGUSR1 is taken by the control thread alone: blocked here, before any thread exists, and
  // handled by writing into the control thread's pipe.
  if (!prepararSenal()) return 1;
  // As the shipped agent: a bench's hundreds of waiting pages are held open as there.
  if (!rq::prepararDescriptores()) return 1;

  // The bus, the meter and its control live until the process ends (the agent never returns).
  auto& reloj = rq::relojReal();
  const auto base = Reloj::now();  // the bus counts its events' times from here
  auto* bus = new rq::simulado::Bus(reloj);
  new Control(*bus, std::get<Opciones>(std::move(pedido)), base);
  rq::ejecutarAgente(argv[0], *bus);
}
