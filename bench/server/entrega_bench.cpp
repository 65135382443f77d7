// How long GET /estado waits while one large reading goes to many waiting reads. The service runs
// over a real reader whose meter is scripted (its clock virtual, so the meter's settling time is
// skipped): `lecturas` connections wait on POST /leer, the meter gives a reading of `mib` MiB,
// and meanwhile one client keeps asking GET /estado. Prints the status latencies seen while the
// reading was being handed out and how long until every waiting page had its whole answer.
//   rq_bench_entrega [lecturas=300] [mib=1]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "meter/lectura.h"
#include "meter/usb.h"
#include "platform/cola.h"
#include "platform/error.h"
#include "simulacion/reloj_virtual.h"
#include "simulacion/rivivu_a_mano.h"
#include "reader/rivivu.h"
#include "server/servidor.h"

namespace {

using Reloj = std::chrono::steady_clock;

class MedidorFijo final : public rq::usb::Servicio {
 public:
  rq::usb::Propiedad propiedad(std::string_view) override { return std::monostate{}; }
  std::uint64_t idConexion() override { return 1; }
  std::unique_ptr<rq::usb::Interfaz> abrir() override { throw rq::Error("usb", -1, "sin interfaz"); }
};

int conectar(std::uint16_t puerto) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(puerto);
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) std::abort();
  return fd;
}

void enviar(int fd, const std::string& s) {
  if (::send(fd, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size())) std::abort();
}

// One GET /estado, answered in full; its latency in milliseconds.
double estado(std::uint16_t puerto) {
  const auto t0 = Reloj::now();
  const int fd = conectar(puerto);
  enviar(fd, "GET /estado HTTP/1.1\r\nOrigin: http://localhost:8765\r\n\r\n");
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int lecturas = argc > 1 ? std::atoi(argv[1]) : 300;
  const double mib = argc > 2 ? std::atof(argv[2]) : 1.0;
  rlimit limite{};
  if (getrlimit(RLIMIT_NOFILE, &limite) == 0) {
    limite.rlim_cur = limite.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limite);
  }

  rq::RelojVirtual reloj;
  rq::ColaSerial principal("principal");
  bool presente = false;
  std::vector<std::uint8_t> registros(static_cast<std::size_t>(mib * 1024 * 1024));
  for (std::size_t i = 0; i < registros.size(); ++i) registros[i] = static_cast<std::uint8_t>(i * 131);
  rq::AccesoMedidor acceso;
  acceso.buscar = [&] { return presente ? std::make_unique<MedidorFijo>() : std::unique_ptr<MedidorFijo>(); };
  acceso.idConexion = [](rq::usb::Servicio& s) { return s.idConexion(); };
  acceso.leer = [&](rq::usb::Servicio&) { return rq::Lectura{"BENCH", registros, reloj.ahora()}; };
  auto rivivu = rq::Rivivu::crear({std::move(acceso), &reloj, &principal, nullptr});
  auto servidor = rq::Servidor::crear(rivivu, "bench", 0);
  servidor->iniciar();
  const std::uint16_t puerto = servidor->puertoLocal();

  std::vector<int> esperan;
  const std::string leer = "POST /leer HTTP/1.1\r\nOrigin: http://localhost:8765\r\nContent-Length: 14\r\n\r\n{\"esperar\":60}";
  for (int i = 0; i < lecturas; ++i) {
    esperan.push_back(conectar(puerto));
    enviar(esperan.back(), leer);
  }
  while (reloj.pendientes() < static_cast<std::size_t>(lecturas)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double enReposo = estado(puerto);

  // The pages read their answers as a browser would, all at once.
  std::atomic<bool> empezar{false};
  std::vector<std::size_t> recibido(esperan.size(), 0);
  double todas = 0;
  std::thread paginas([&] {
    while (!empezar) std::this_thread::yield();
    const auto t0 = Reloj::now();
    std::vector<pollfd> fds;
    for (int fd : esperan) fds.push_back({fd, POLLIN, 0});
    std::size_t abiertas = fds.size();
    std::vector<char> buf(1 << 16);
    while (abiertas > 0) {
      ::poll(fds.data(), fds.size(), 1000);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n > 0) {
          recibido[i] += static_cast<std::size_t>(n);
          continue;
        }
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --abiertas;
      }
    }
    todas = std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
  });

  std::atomic<bool> fin{false};
  std::vector<double> latencias;
  std::thread sondeo([&] {
    while (!empezar) std::this_thread::yield();
    while (!fin) latencias.push_back(estado(puerto));
  });

  presente = true;
  rq::RivivuAMano::revisar(*rivivu);  // the meter appears
  reloj.avanzar(1.5);
  empezar = true;
  const auto t0 = Reloj::now();
  rq::RivivuAMano::revisar(*rivivu);  // read, and handed to every waiting page
  const double entrega = std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
  paginas.join();
  fin = true;
  sondeo.join();

  std::sort(latencias.begin(), latencias.end());
  const std::size_t completas = static_cast<std::size_t>(
      std::count_if(recibido.begin(), recibido.end(), [&](std::size_t n) { return n == recibido.front() && n > 0; }));
  std::printf("lectura de %.1f MiB a %d pedidos en espera: respuesta de %zu bytes, %zu completas\n", mib, lecturas,
              recibido.empty() ? 0 : recibido.front(), completas);
  std::printf("entrega en la cola del lector: %.1f ms; todas las páginas con su respuesta: %.1f ms\n", entrega, todas);
  if (!latencias.empty()) {
    std::printf("GET /estado durante la entrega (%zu pedidos): mediana %.2f ms, p99 %.2f ms, máximo %.2f ms (en reposo %.2f ms; meta: < 50 ms)\n",
                latencias.size(), latencias[latencias.size() / 2], latencias[latencias.size() * 99 / 100],
                latencias.back(), enReposo);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
