// Load for the memory benchmark, without wrk's own bookkeeping in the way.
//   rq_bench_cliente pedir <puerto> <peticiones> <hilos>
//       that many GET /estado with an allowed Origin, one connection each; prints failures
//   rq_bench_cliente ociosas <puerto> <conexiones>
//       opens that many connections that send nothing, prints "abiertas", holds them until
//       stdin closes
//   rq_bench_cliente lentos <puerto> <conexiones> <segundos> <pid del servicio>
//       keeps that many slow peers connected (one byte of a request every 2 s; one the service
//       closes is opened again) while GET /estado is asked every 20 ms; every 2 s prints the
//       status latency, the peers open, and the service's descriptors and resident memory
//   rq_bench_cliente carga <puerto> <hilos> <pausa µs>
//       a steady load until stdin closes: each thread asks GET /estado, one connection each, then
//       pauses; then prints one line per request, "<inicio> <fin> <resultado>" on the monotonic
//       clock, the result 0 (answered 200), 1 (connection refused) or 2 (any other failure)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cerrno>
#include <string>
#include <thread>
#include <mutex>
#include <utility>
#include <vector>

#include "conectar.h"

namespace {

using rq::banco::conectar;

// 0 answered 200, 1 connection refused, 2 any other failure.
int unaPeticionConResultado(std::uint16_t puerto) {
  static const std::string peticion =
      "GET /estado HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:8765\r\n\r\n";
  const int fd = conectar(puerto);
  if (fd < 0) return errno == ECONNREFUSED ? 1 : 2;
  bool ok = ::send(fd, peticion.data(), peticion.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(peticion.size());
  std::string respuesta;
  char buf[2048];
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) respuesta.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return ok && respuesta.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 ? 0 : 2;
}

bool unaPeticion(std::uint16_t puerto) { return unaPeticionConResultado(puerto) == 0; }

int carga(std::uint16_t puerto, int hilos, long pausaUs) {
  struct Pedido {
    double inicio, fin;
    int resultado;
  };
  const auto ahora = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  std::atomic<bool> fin{false};
  std::vector<std::vector<Pedido>> porHilo(static_cast<std::size_t>(hilos));
  std::vector<std::thread> trabajo;
  for (auto& suyos : porHilo) {
    trabajo.emplace_back([&, &suyos = suyos] {
      while (!fin) {
        const double t0 = ahora();
        const int r = unaPeticionConResultado(puerto);
        suyos.push_back({t0, ahora(), r});
        std::this_thread::sleep_for(std::chrono::microseconds(pausaUs));
      }
    });
  }
  std::printf("cargando\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  fin = true;
  for (auto& t : trabajo) t.join();
  for (const auto& suyos : porHilo) {
    for (const Pedido& p : suyos) std::printf("%.6f %.6f %d\n", p.inicio, p.fin, p.resultado);
  }
  return 0;
}

// The service's descriptors and resident memory (kB), from /proc.
std::pair<long, long> recursos(const std::string& pid) {
  long fds = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  long rss = 0;
  std::ifstream estado("/proc/" + pid + "/status");
  for (std::string linea; std::getline(estado, linea);) {
    if (linea.rfind("VmRSS:", 0) == 0) rss = std::atol(linea.c_str() + 6);
  }
  return {fds, rss};
}

int lentos(std::uint16_t puerto, long cantidad, double segundos, const std::string& pid) {
  using Reloj = std::chrono::steady_clock;
  static const std::string peticion = "GET /estado HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Lento: " + std::string(4000, 'a');
  struct Lento {
    int fd = -1;
    std::size_t enviados = 0;
  };
  std::vector<Lento> lentos(static_cast<std::size_t>(cantidad));
  long reabiertas = 0;
  const auto inicio = Reloj::now();
  auto transcurrido = [&] { return std::chrono::duration<double>(Reloj::now() - inicio).count(); };

  std::atomic<bool> fin{false};
  std::mutex mutex;
  std::vector<double> latencias;
  long fallidas = 0;
  std::thread sondeo([&] {
    while (!fin) {
      const auto t0 = Reloj::now();
      const bool ok = unaPeticion(puerto);
      const double ms = std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
      {
        std::lock_guard lock(mutex);
        if (ok) {
          latencias.push_back(ms);
        } else {
          ++fallidas;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  double proximoByte = 0, proximoInforme = 2;
  std::printf("%6s %8s %10s %10s %10s %8s %8s %9s\n", "s", "lentos", "estado", "mediana", "máximo", "fallos",
              "fds", "RSS kB");
  while (transcurrido() < segundos) {
    if (transcurrido() >= proximoByte) {
      // Every peer sends its next byte; one the service has closed is opened again.
      for (Lento& l : lentos) {
        if (l.fd >= 0) {
          pollfd p{l.fd, POLLIN, 0};
          if (::poll(&p, 1, 0) > 0) {
            ::close(l.fd);
            l.fd = -1;
          }
        }
        if (l.fd < 0) {
          l.fd = conectar(puerto);
          l.enviados = 0;
          if (l.fd >= 0) ++reabiertas;
        }
        if (l.fd >= 0 && ::send(l.fd, peticion.data() + l.enviados % peticion.size(), 1, MSG_NOSIGNAL) == 1) {
          ++l.enviados;
        }
      }
      proximoByte += 2;
    }
    if (transcurrido() >= proximoInforme) {
      std::vector<double> ventana;
      long f;
      {
        std::lock_guard lock(mutex);
        ventana.swap(latencias);
        f = std::exchange(fallidas, 0);
      }
      std::sort(ventana.begin(), ventana.end());
      const auto [fds, rss] = recursos(pid);
      const long abiertas = std::count_if(lentos.begin(), lentos.end(), [](const Lento& l) { return l.fd >= 0; });
      std::printf("%6.0f %8ld %10zu %8.2fms %8.2fms %8ld %8ld %9ld\n", transcurrido(), abiertas, ventana.size(),
                  ventana.empty() ? 0.0 : ventana[ventana.size() / 2], ventana.empty() ? 0.0 : ventana.back(), f, fds,
                  rss);
      std::fflush(stdout);
      proximoInforme += 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fin = true;
  sondeo.join();
  for (Lento& l : lentos) {
    if (l.fd >= 0) ::close(l.fd);
  }
  std::printf("conexiones lentas abiertas en total: %ld (las que el servicio cerró se abrieron de nuevo)\n", reabiertas);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "uso: %s pedir <puerto> <peticiones> <hilos> | ociosas <puerto> <conexiones>\n", argv[0]);
    return 2;
  }
  const std::string modo = argv[1];
  const auto puerto = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const long cantidad = std::atol(argv[3]);
  rlimit limite{};
  if (getrlimit(RLIMIT_NOFILE, &limite) == 0) {
    limite.rlim_cur = limite.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limite);
  }

  if (modo == "pedir") {
    const int hilos = argc > 4 ? std::atoi(argv[4]) : 4;
    std::atomic<long> siguiente{0}, fallos{0};
    std::vector<std::thread> trabajo;
    for (int h = 0; h < hilos; ++h) {
      trabajo.emplace_back([&] {
        while (siguiente.fetch_add(1) < cantidad) {
          if (!unaPeticion(puerto)) ++fallos;
        }
      });
    }
    for (auto& t : trabajo) t.join();
    std::printf("%ld peticiones, %ld fallidas\n", cantidad, fallos.load());
    return fallos.load() == 0 ? 0 : 1;
  }
  if (modo == "carga") {
    return carga(puerto, static_cast<int>(cantidad), argc > 4 ? std::atol(argv[4]) : 500);
  }
  if (modo == "lentos") {
    if (argc < 6) return 2;
    return lentos(puerto, cantidad, std::atof(argv[4]), argv[5]);
  }
  if (modo == "ociosas") {
    std::vector<int> abiertas;
    for (long i = 0; i < cantidad; ++i) {
      const int fd = conectar(puerto);
      if (fd < 0) {
        std::fprintf(stderr, "no se pudo abrir la conexión %ld: %s\n", i, std::strerror(errno));
        return 1;
      }
      abiertas.push_back(fd);
    }
    std::printf("abiertas\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (int fd : abiertas) ::close(fd);
    return 0;
  }
  std::fprintf(stderr, "modo desconocido: %s\n", modo.c_str());
  return 2;
}
