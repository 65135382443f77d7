// The cost of the service's peer check alone: how long one question to the kernel takes (who
// owns the peer's socket of a live loopback connection), as the service asks it for every
// connection it accepts. Prints microseconds per question.
//   rq_bench_dueno [preguntas=100000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/dueno_socket.h"

namespace {

rq::dueno::Extremo extremo(int fd) {
  sockaddr_in dir{};
  socklen_t largo = sizeof dir;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&dir), &largo);
  return {ntohl(dir.sin_addr.s_addr), ntohs(dir.sin_port)};
}

}  // namespace

int main(int argc, char** argv) {
  const long preguntas = argc > 1 ? std::atol(argv[1]) : 100000;
  const int escucha = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(escucha, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 || ::listen(escucha, 1) != 0) return 1;
  const int cliente = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  dir.sin_port = htons(extremo(escucha).puerto);
  if (::connect(cliente, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) return 1;
  const int aceptada = ::accept(escucha, nullptr, nullptr);

  rq::dueno::Sondeo sondeo;
  const rq::dueno::Extremo par = extremo(cliente);
  const rq::dueno::Extremo servicio = extremo(escucha);
  long respondidas = 0;
  const auto inicio = std::chrono::steady_clock::now();
  for (long i = 0; i < preguntas; ++i) respondidas += sondeo.deConexion(par, servicio).has_value();
  const std::chrono::duration<double, std::micro> tiempo = std::chrono::steady_clock::now() - inicio;
  std::printf("dueño del socket del par (sock_diag): %.2f µs por pregunta (%ld de %ld respondidas)\n",
              tiempo.count() / static_cast<double>(preguntas), respondidas, preguntas);
  ::close(aceptada);
  ::close(cliente);
  ::close(escucha);
  return respondidas == preguntas ? 0 : 1;
}
