// Load for the memory benchmark, without wrk's own bookkeeping in the way.
//   rq_bench_cliente pedir <puerto> <peticiones> <hilos>
//       that many GET /estado with an allowed Origin, one connection each; prints failures
//   rq_bench_cliente ociosas <puerto> <conexiones>
//       opens that many connections that send nothing, prints "abiertas", holds them until
//       stdin closes
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int conectar(std::uint16_t puerto) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(puerto);
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool unaPeticion(std::uint16_t puerto) {
  static const std::string peticion =
      "GET /estado HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:8765\r\n\r\n";
  const int fd = conectar(puerto);
  if (fd < 0) return false;
  bool ok = ::send(fd, peticion.data(), peticion.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(peticion.size());
  std::string respuesta;
  char buf[2048];
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) respuesta.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return ok && respuesta.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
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
