// Load for the abandoned long-poll benchmark: many pages that ask for a reading, willing to wait
// two minutes, and leave at once.
//   rq_bench_abandonos <puerto> <peticiones> <hilos>
// Each request is its own connection: connect, send POST /leer {"esperar":120} with an allowed
// Origin, close (an orderly end, as a closed tab). Connections come from 127.0.0.2 and up, so
// the client's TIME_WAIT ports never run out. Prints how many requests could not be sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int origenes = 40;  // local addresses 127.0.0.2 .. 127.0.0.41

bool abandonar(std::uint16_t puerto, int origen) {
  static const std::string cuerpo = "{\"esperar\":120}";
  static const std::string peticion = "POST /leer HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:8765\r\n"
                                      "Content-Type: application/json\r\nContent-Length: " +
                                      std::to_string(cuerpo.size()) + "\r\n\r\n" + cuerpo;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<unsigned>(origen));
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(puerto);
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                  ::connect(fd, reinterpret_cast<sockaddr*>(&dir), sizeof dir) == 0 &&
                  ::send(fd, peticion.data(), peticion.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(peticion.size());
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "uso: %s PUERTO PETICIONES HILOS\n", argv[0]);
    return 2;
  }
  const auto puerto = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const long total = std::atol(argv[2]);
  const int hilos = std::max(1, std::atoi(argv[3]));
  std::atomic<long> siguiente{0};
  std::atomic<long> fallidas{0};
  std::vector<std::thread> trabajadores;
  for (int h = 0; h < hilos; ++h) {
    trabajadores.emplace_back([&, h] {
      for (long i; (i = siguiente.fetch_add(1)) < total;) {
        if (!abandonar(puerto, static_cast<int>((i + h) % origenes))) ++fallidas;
      }
    });
  }
  for (auto& t : trabajadores) t.join();
  std::printf("%ld\n", fallidas.load());
  return 0;
}
