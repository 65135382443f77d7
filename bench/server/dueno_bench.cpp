// The cost of the service's peer check alone: how long one question to the kernel takes (who
// owns the peer's socket of a live loopback connection), as the service asks it for every
// connection it accepts. Prints microseconds per question, asked one at a time and in batches
// of several connections (as the service asks about the peers one turn accepted). Then the fallback's worst case: a
// table in /proc/net/tcp's format with another user's 22,000 sockets read to its end (the row
// sought is not there), in milliseconds per reading.
//   rq_bench_dueno [preguntas=100000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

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
  if (::bind(escucha, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 || ::listen(escucha, 128) != 0) return 1;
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

  // Batches over 64 live connections.
  std::vector<int> descriptores;
  std::vector<rq::dueno::Pregunta> todas;
  for (int i = 0; i < 64; ++i) {
    const int otro = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(otro, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) return 1;
    descriptores.push_back(otro);
    descriptores.push_back(::accept(escucha, nullptr, nullptr));
    todas.push_back({extremo(otro), servicio});
  }
  for (const std::size_t tamano : {std::size_t{1}, std::size_t{8}, std::size_t{64}}) {
    const std::vector<rq::dueno::Pregunta> lote(todas.begin(), todas.begin() + static_cast<long>(tamano));
    const long lotes = preguntas / static_cast<long>(tamano);
    long bien = 0;
    const auto desde = std::chrono::steady_clock::now();
    for (long i = 0; i < lotes; ++i) {
      for (const auto& d : sondeo.deConexiones(lote)) bien += d.has_value();
    }
    const std::chrono::duration<double, std::micro> t = std::chrono::steady_clock::now() - desde;
    const long total = lotes * static_cast<long>(tamano);
    std::printf("  en lotes de %zu: %.2f µs por conexión (%ld de %ld respondidas)\n", tamano,
                t.count() / static_cast<double>(total), bien, total);
    respondidas += bien - total;
  }
  for (const int fd : descriptores) ::close(fd);
  ::close(aceptada);
  ::close(cliente);
  ::close(escucha);

  std::string tabla = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  char fila[200];
  for (int i = 0; i < 22000; ++i) {
    std::snprintf(fila, sizeof fila,
                  "%5d: 0100007F:%04X 0100007F:BACF 01 00000000:00000000 00:00000000 00000000  4242        0 %d 1 0 20 4 30 10 -1\n",
                  i, 1024 + i, 100000 + i);
    tabla += fila;
  }
  constexpr int lecturas = 50;
  int halladas = 0;
  const auto antes = std::chrono::steady_clock::now();
  for (int i = 0; i < lecturas; ++i) {
    std::istringstream entrada(tabla);
    halladas += rq::dueno::enTablaTcp(entrada, {0x7F000001, 0xFFFF}, rq::dueno::Extremo{0x7F000001, 0xBACF}).has_value();
  }
  const std::chrono::duration<double, std::milli> lectura = std::chrono::steady_clock::now() - antes;
  std::printf("tabla de /proc/net/tcp con 22000 filas, leída entera: %.2f ms por lectura (%.0f lecturas por segundo "
              "como máximo: %.1f ms por segundo)\n",
              lectura.count() / lecturas, rq::dueno::lecturasPorSegundo,
              lectura.count() / lecturas * rq::dueno::lecturasPorSegundo);
  return respondidas == preguntas && halladas == 0 ? 0 : 1;
}
