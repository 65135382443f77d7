// The pages of the large-reading benchmark (bench/server/grande.py), and what it watches meanwhile.
//
//   rq_bench_grande <puerto> <páginas> leer|archivo <pid del servidor> [cuerpo guardado]
//
// Opens <páginas> connections to 127.0.0.1:<puerto>. With "leer" each asks at once for a reading
// (POST /leer, {"esperar":120}), as a page that waits for the meter; with "archivo" each asks for
// GET /lectura.json once told to (a static server's copy of the same answer), sent from one thread
// once the reading threads wait on the pages. Prints "listos" when
// all are open and asked, then waits for "ya" on its standard input. From then on, until every page
// has its whole answer, or some have and nothing has come for a second, or 60 s
// (RQ_GRANDE_PLAZO) have passed:
//   - the pages read their answers, four threads of them so that the reading side is never what is
//     measured; beyond the header block they let the kernel drop the bytes (MSG_TRUNC) instead of
//     copying them, all but the first page, which keeps its body (written to [cuerpo guardado]);
//   - one prober asks GET /estado on the same port, one connection per request, every 0.5 ms;
//   - one sampler reads the server process's CPU time (the sum over its threads of
//     /proc/<pid>/task/*/schedstat, in nanoseconds) every millisecond.
// Then it prints, on the monotonic clock (that of the agent's --traza and Python's time.monotonic):
//   pagina <primer byte> <fin> <bytes> <ok>   one line per page (ok: status 200, whole body, then the end)
//   sondeo <inicio> <fin> <ok>                 one line per status request
//   cpu <t> <ns> <ns del cliente>              one line per sample: the server's CPU time, and this
//                                              client's own (on loopback the kernel's work of
//                                              delivering the bytes falls on either side)
//   pedidos <t>                                when the requests began to go out ("archivo")
//   cuerpo <largo>                             the first page's body length
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "conectar.h"

namespace {

constexpr const char* kOrigen = "http://localhost:8765";
constexpr int kHilos = 4;

double ahora() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

using rq::banco::conectar;

bool enviar(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

std::string peticion(const std::string& metodo, const std::string& ruta, const std::string& cuerpo) {
  return metodo + " " + ruta + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kOrigen +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(cuerpo.size()) + "\r\n\r\n" + cuerpo;
}

struct Pagina {
  int fd = -1;
  std::string cabecera;    // the bytes up to the end of the header block (until it is whole)
  bool conCabecera = false;
  bool guardar = false;    // keeps its body
  std::string cuerpo;
  long long largoEsperado = -1;  // header block plus Content-Length
  long long bytes = 0;
  bool ok200 = false;
  double primero = 0, fin = 0;
};

// Takes `n` bytes of a page's answer; `datos` is null when the kernel dropped them.
void tomar(Pagina& p, const char* datos, std::size_t n) {
  p.bytes += static_cast<long long>(n);
  if (p.conCabecera) {
    if (p.guardar && datos) p.cuerpo.append(datos, n);
    return;
  }
  p.cabecera.append(datos, n);
  const std::size_t finCabecera = p.cabecera.find("\r\n\r\n");
  if (finCabecera == std::string::npos) return;
  p.conCabecera = true;
  p.ok200 = p.cabecera.rfind("HTTP/1.1 200 ", 0) == 0;
  std::string minusculas = p.cabecera.substr(0, finCabecera);
  for (char& c : minusculas) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t cl = minusculas.find("\r\ncontent-length:");
  if (cl != std::string::npos) {
    p.largoEsperado = static_cast<long long>(finCabecera + 4) + std::atoll(minusculas.c_str() + cl + 17);
  }
  if (p.guardar) p.cuerpo = p.cabecera.substr(finCabecera + 4);
  p.cabecera.clear();
  p.cabecera.shrink_to_fit();
}

// When a page last received anything, and how many have ended: once some have ended and nothing
// has come for a second, the rest are not going to get this answer (the agent holds at most so many
// connections; those beyond wait in the backlog and then ask for the next reading).
std::atomic<double> ultimaActividad{0};
std::atomic<int> terminadas{0};

bool sinMas() { return terminadas > 0 && ahora() - ultimaActividad > 1.0; }

// How many reading threads wait on their pages.
std::atomic<int> leyendo{0};

// One thread's pages, read until each ends (or the time is up).
void leerPaginas(std::vector<Pagina*> paginas, double hasta) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (Pagina* p : paginas) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = p;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, p->fd, &ev);
  }
  ++leyendo;
  std::vector<char> buf(1 << 16);
  std::size_t abiertas = paginas.size();
  epoll_event listos[64];
  while (abiertas > 0 && ahora() < hasta && !sinMas()) {
    const int n = ::epoll_wait(ep, listos, 64, 100);
    for (int i = 0; i < n; ++i) {
      auto* p = static_cast<Pagina*>(listos[i].data.ptr);
      for (;;) {
        // Beyond the header block the kernel may drop what comes: the bytes are only counted.
        const bool soltar = p->conCabecera && !p->guardar;
        const ssize_t r = ::recv(p->fd, buf.data(), buf.size(), MSG_DONTWAIT | (soltar ? MSG_TRUNC : 0));
        if (r > 0) {
          if (p->primero == 0) p->primero = ahora();
          ultimaActividad = ahora();
          tomar(*p, soltar ? nullptr : buf.data(), static_cast<std::size_t>(r));
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
        p->fin = ahora();
        ultimaActividad = p->fin;
        ++terminadas;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, p->fd, nullptr);
        ::close(p->fd);
        p->fd = -1;
        --abiertas;
        break;
      }
    }
  }
  ::close(ep);
}

struct Sondeo {
  double inicio, fin;
  bool ok;
};

Sondeo unEstado(std::uint16_t puerto) {
  static const std::string pedido = peticion("GET", "/estado", "");
  Sondeo s{ahora(), 0, false};
  const int fd = conectar(puerto);
  std::string respuesta;
  if (fd >= 0 && enviar(fd, pedido)) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) respuesta.append(buf, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  s.fin = ahora();
  s.ok = respuesta.rfind("HTTP/1.1 200 ", 0) == 0;
  return s;
}

// The process's CPU time so far, in nanoseconds: the sum over its threads.
long long cpuDe(const std::string& tareas) {
  long long total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(tareas, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream f(it->path() / "schedstat");
    long long ns = 0;
    if (f >> ns) total += ns;
  }
  return total;
}

// This process's CPU time so far, in nanoseconds, its ended threads included.
long long cpuPropio() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "uso: %s <puerto> <páginas> leer|archivo <pid> [cuerpo guardado]\n", argv[0]);
    return 2;
  }
  const auto puerto = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int cantidad = std::atoi(argv[2]);
  const std::string modo = argv[3];
  const std::string tareas = std::string("/proc/") + argv[4] + "/task";
  const char* guardado = argc > 5 ? argv[5] : nullptr;
  rlimit limite{};
  if (getrlimit(RLIMIT_NOFILE, &limite) == 0) {
    limite.rlim_cur = limite.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limite);
  }

  const bool leer = modo == "leer";
  const std::string pedido = leer ? peticion("POST", "/leer", "{\"esperar\":120}") : peticion("GET", "/lectura.json", "");
  std::vector<Pagina> paginas(static_cast<std::size_t>(cantidad));
  for (Pagina& p : paginas) {
    p.fd = conectar(puerto);
    if (p.fd < 0) {
      std::perror("conectar");
      return 1;
    }
    if (leer && !enviar(p.fd, pedido)) return 1;
  }
  if (!paginas.empty()) paginas.front().guardar = true;
  std::printf("listos\n");
  std::fflush(stdout);
  std::string linea;
  if (!std::getline(std::cin, linea) || linea != "ya") return 1;
  const char* plazo = std::getenv("RQ_GRANDE_PLAZO");
  const double hasta = ahora() + (plazo ? std::atof(plazo) : 60.0);

  std::atomic<bool> terminado{false};
  std::vector<Sondeo> sondeos;
  std::thread sondeo([&] {
    while (!terminado) {
      sondeos.push_back(unEstado(puerto));
      const timespec pausa{0, 500'000};
      nanosleep(&pausa, nullptr);
    }
  });
  struct Muestra {
    double t;
    long long servidor, cliente;
  };
  std::vector<Muestra> muestras;
  std::thread muestreo([&] {
    while (!terminado) {
      muestras.push_back({ahora(), cpuDe(tareas), cpuPropio()});
      const timespec pausa{0, 1'000'000};
      nanosleep(&pausa, nullptr);
    }
    muestras.push_back({ahora(), cpuDe(tareas), cpuPropio()});
  });

  std::vector<std::thread> lectores;
  for (int h = 0; h < kHilos; ++h) {
    std::vector<Pagina*> suyas;
    for (std::size_t i = static_cast<std::size_t>(h); i < paginas.size(); i += kHilos) suyas.push_back(&paginas[i]);
    lectores.emplace_back(leerPaginas, std::move(suyas), hasta);
  }
  // A static server's pages ask once every reading thread waits on them, so that its answers
  // meet pages that read at once, as the agent's reading meets its waiting pages: a page busy
  // elsewhere lets the server's bytes wait in its socket, and its own reads then carry them,
  // on the page's time instead of the server's.
  double pedidos = 0;
  if (!leer) {
    while (leyendo < kHilos) std::this_thread::yield();
    pedidos = ahora();
    for (Pagina& p : paginas) {
      if (!enviar(p.fd, pedido)) std::abort();
    }
  }
  for (auto& l : lectores) l.join();
  // A few more status answers and samples after the last page, so the window's end is covered.
  const timespec cola{0, 20'000'000};
  nanosleep(&cola, nullptr);
  terminado = true;
  sondeo.join();
  muestreo.join();

  for (const Pagina& p : paginas) {
    const bool ok = p.ok200 && p.fd < 0 && p.bytes == p.largoEsperado;
    std::printf("pagina %.6f %.6f %lld %d\n", p.primero, p.fin, p.bytes, ok ? 1 : 0);
  }
  if (pedidos > 0) std::printf("pedidos %.6f\n", pedidos);
  for (const Sondeo& s : sondeos) std::printf("sondeo %.6f %.6f %d\n", s.inicio, s.fin, s.ok ? 1 : 0);
  for (const Muestra& m : muestras) std::printf("cpu %.6f %lld %lld\n", m.t, m.servidor, m.cliente);
  if (!paginas.empty()) {
    std::printf("cuerpo %zu\n", paginas.front().cuerpo.size());
    if (guardado) std::ofstream(guardado, std::ios::binary) << paginas.front().cuerpo;
  }
  std::fflush(stdout);
  for (Pagina& p : paginas) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return 0;
}
