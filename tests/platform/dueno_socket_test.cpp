// Who owns a loopback TCP socket: the kernel's answer for real sockets of this user and of
// another, and the /proc/net/tcp fallback's reading from a table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "otro_usuario.h"
#include "platform/dueno_socket.h"
#if defined(__linux__)
#include "platform/dueno_diag.h"  // the reading of the kernel's socket-diagnostics answers
#elif defined(__APPLE__)
// libproc answers one question at a time: there is no batch to read (dueno_libproc_test.cpp).
#else
#error "this test is for Linux and macOS"
#endif

namespace rq {
namespace {

using dueno::Extremo;

constexpr std::uint32_t loopback = 0x7F000001;

// A socket of the test's own, closed at the end.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Extremo propio() const {
    sockaddr_in dir{};
    socklen_t largo = sizeof dir;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&dir), &largo);
    return {ntohl(dir.sin_addr.s_addr), ntohs(dir.sin_port)};
  }
};

// Listens on `ip`, port 0 (a free port).
bool escuchar(Socket& s, std::uint32_t ip = loopback) {
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(ip);
  return ::bind(s.fd, reinterpret_cast<sockaddr*>(&dir), sizeof dir) == 0 && ::listen(s.fd, 8) == 0;
}

bool conectar(Socket& s, std::uint16_t puerto) {
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(puerto);
  dir.sin_addr.s_addr = htonl(loopback);
  return ::connect(s.fd, reinterpret_cast<sockaddr*>(&dir), sizeof dir) == 0;
}

std::string nombreDeEsteProceso() {
  std::ifstream comm("/proc/self/comm");
  std::string nombre;
  std::getline(comm, nombre);
  return nombre;
}

TEST(DuenoSocket, LasConexionesYLaEscuchaDeEsteUsuario) {
  ASSERT_TRUE(dueno::disponible());
  Socket escucha;
  ASSERT_TRUE(escuchar(escucha));
  Socket cliente;
  ASSERT_TRUE(conectar(cliente, escucha.propio().puerto));
  const int aceptada = ::accept(escucha.fd, nullptr, nullptr);
  ASSERT_GE(aceptada, 0);
  const Extremo servicio = escucha.propio();
  const Extremo par = cliente.propio();

  // Both ends of the connection are this user's; a 4-tuple that no socket has, nobody's.
  EXPECT_EQ(dueno::deConexion(par, servicio), ::geteuid());
  EXPECT_EQ(dueno::deConexion(servicio, par), ::geteuid());
  dueno::Sondeo sondeo;  // its own netlink socket: the same answers
  EXPECT_EQ(sondeo.deConexion(par, servicio), ::geteuid());
  EXPECT_EQ(sondeo.deConexion(Extremo{par.ip, static_cast<std::uint16_t>(par.puerto + 1)}, servicio), std::nullopt);
  EXPECT_EQ(dueno::deConexion(Extremo{par.ip, static_cast<std::uint16_t>(par.puerto + 1)}, servicio), std::nullopt);
  EXPECT_EQ(dueno::deConexion(par, Extremo{0x7F000002, servicio.puerto}), std::nullopt);
  // A listener is not a connection, even where the kernel's lookup would fall back to it.
  EXPECT_EQ(dueno::deConexion(servicio, Extremo{loopback, 1}), std::nullopt);

  const std::optional<dueno::Escuchante> quien = dueno::deEscucha(servicio.puerto);
  ASSERT_TRUE(quien);
  EXPECT_EQ(quien->uid, ::geteuid());
  EXPECT_EQ(quien->pid, ::getpid());
  EXPECT_EQ(quien->programa, nombreDeEsteProceso());
  ::close(aceptada);
}

TEST(DuenoSocket, QuienEscuchaEnElPuerto) {
  Socket todas;
  ASSERT_TRUE(escuchar(todas, INADDR_ANY));
  Socket otraDireccion;
  ASSERT_TRUE(escuchar(otraDireccion, 0x7F000002));
  Socket libre;
  ASSERT_TRUE(escuchar(libre));
  const std::uint16_t sinNadie = libre.propio().puerto;
  ::close(libre.fd);
  libre.fd = -1;

  // Every IPv4 address covers 127.0.0.1; another loopback address does not take its port.
  EXPECT_TRUE(dueno::deEscucha(todas.propio().puerto));
  EXPECT_FALSE(dueno::deEscucha(otraDireccion.propio().puerto));
  EXPECT_FALSE(dueno::deEscucha(sinNadie));
}

TEST(DuenoSocket, LosSocketsDeOtroUsuario) {
  if (!prueba::puedeSerOtroUsuario()) GTEST_SKIP() << "needs root and setpriv to run a program as another user";
  Socket escucha;
  ASSERT_TRUE(escuchar(escucha));
  const Extremo servicio = escucha.propio();
  prueba::ProgramaAjeno cliente("import os,socket,time\n"
                                "print(os.getpid(), flush=True)\n"
                                "s = socket.create_connection((\"127.0.0.1\", " +
                                std::to_string(servicio.puerto) +
                                "))\n"
                                "print(s.getsockname()[1], flush=True)\n"
                                "time.sleep(60)\n");
  ASSERT_GT(cliente.leerPid(), 0);
  const auto puertoAjeno = static_cast<std::uint16_t>(std::stoi("0" + cliente.linea()));
  ASSERT_NE(puertoAjeno, 0);
  EXPECT_EQ(dueno::deConexion(Extremo{loopback, puertoAjeno}, servicio), prueba::uidAjeno);

  prueba::ProgramaAjeno otro("import os,socket,time\n"
                             "print(os.getpid(), flush=True)\n"
                             "s = socket.socket()\n"
                             "s.bind((\"127.0.0.1\", 0))\n"
                             "s.listen()\n"
                             "print(s.getsockname()[1], flush=True)\n"
                             "time.sleep(60)\n");
  const pid_t pid = otro.leerPid();
  const auto puertoOtro = static_cast<std::uint16_t>(std::stoi("0" + otro.linea()));
  const std::optional<dueno::Escuchante> quien = dueno::deEscucha(puertoOtro);
  ASSERT_TRUE(quien);
  EXPECT_EQ(quien->uid, prueba::uidAjeno);
  EXPECT_EQ(quien->pid, pid) << "root sees every process's descriptors";
  EXPECT_EQ(quien->programa, "python3");
}

// Several connections asked about in one exchange: each answer lands on its own question,
// one with no socket among them.
TEST(DuenoSocket, VariasConexionesDeUnaVez) {
  Socket escucha;
  ASSERT_TRUE(escuchar(escucha));
  const Extremo servicio = escucha.propio();
  Socket clientes[3];
  std::vector<int> aceptadas;
  for (Socket& c : clientes) {
    ASSERT_TRUE(conectar(c, servicio.puerto));
    aceptadas.push_back(::accept(escucha.fd, nullptr, nullptr));
  }
  const Extremo nadie{loopback, static_cast<std::uint16_t>(clientes[0].propio().puerto ^ 1)};
  dueno::Sondeo sondeo;
  const std::vector<std::optional<uid_t>> duenos = sondeo.deConexiones({{clientes[2].propio(), servicio},
                                                                       {nadie, servicio},
                                                                       {clientes[0].propio(), servicio},
                                                                       {servicio, clientes[1].propio()}});
  EXPECT_EQ(duenos, (std::vector<std::optional<uid_t>>{::geteuid(), std::nullopt, ::geteuid(), ::geteuid()}));
  EXPECT_TRUE(sondeo.deConexiones({}).empty());
  for (const int fd : aceptadas) ::close(fd);
}

#if defined(__linux__)
// The reading of one batch's answers, from messages made by hand: questions 100, 101, 102.
TEST(DuenoSocket, LasRespuestasDeUnLote) {
  using Estado = dueno::diag::Lote::Estado;
  const Extremo servicio{loopback, 47823};
  const std::vector<inet_diag_sockid> ids = {dueno::diag::pedido({loopback, 40001}, servicio).id,
                                             dueno::diag::pedido({loopback, 40002}, servicio).id,
                                             dueno::diag::pedido({loopback, 40003}, servicio).id};
  // One message: a socket's answer (`estado` its TCP state, `id` the socket it names) or an error.
  struct Mensaje {
    std::uint32_t secuencia;
    int error = 0;  // an NLMSG_ERROR with -error when not 0
    uid_t uid = 0;
    std::uint8_t estado = TCP_ESTABLISHED;
    std::optional<inet_diag_sockid> id = std::nullopt;  // the one asked about when nothing
  };
  using Datagrama = std::vector<Mensaje>;
  const auto armar = [&](const Datagrama& d) {
    std::vector<std::uint64_t> lugar(512);  // aligned for the headers
    char* p = reinterpret_cast<char*>(lugar.data());
    std::size_t largo = 0;
    for (const Mensaje& m : d) {
      auto* h = reinterpret_cast<nlmsghdr*>(p + largo);
      h->nlmsg_seq = m.secuencia;
      if (m.error != 0) {
        h->nlmsg_type = NLMSG_ERROR;
        h->nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
        static_cast<nlmsgerr*>(NLMSG_DATA(h))->error = -m.error;
      } else {
        h->nlmsg_type = SOCK_DIAG_BY_FAMILY;
        h->nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
        auto* r = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        r->idiag_family = AF_INET;
        r->idiag_state = m.estado;
        r->idiag_uid = m.uid;
        r->id = m.id ? *m.id : m.secuencia - 100 < ids.size() ? ids[m.secuencia - 100] : inet_diag_sockid{};
      }
      largo += NLMSG_ALIGN(h->nlmsg_len);
    }
    return std::pair{lugar, largo};
  };
  inet_diag_sockid escucha = ids[0];  // the listener the kernel's lookup may fall back to
  escucha.idiag_dport = 0;
  escucha.idiag_dst[0] = 0;
  struct Caso {
    const char* que;
    std::vector<Datagrama> datagramas;
    std::vector<Estado> estados;
    std::vector<std::optional<uid_t>> duenos;
  };
  const Estado R = Estado::respondida, P = Estado::pendiente, F = Estado::fallida;
  const Caso casos[] = {
      {"answers out of order, two in one datagram",
       {{{102, 0, 1002}}, {{100, 0, 1000}, {101, 0, 1001}}},
       {R, R, R},
       {1000, 1001, 1002}},
      {"a missing answer stays pending", {{{100, 0, 1000}}, {{102, 0, 1002}}}, {R, P, R}, {1000, std::nullopt, 1002}},
      {"no such socket is nobody's; another error is the kernel's failure",
       {{{100, ENOENT}, {101, ENOMEM}, {102, 0, 1002}}},
       {R, F, R},
       {std::nullopt, std::nullopt, 1002}},
      {"numbers never asked change nothing",
       {{{99, 0, 4242}, {103, 0, 4242}, {0xFFFFFFFF, ENOENT}}, {{100, 0, 1000}}},
       {R, P, P},
       {1000, std::nullopt, std::nullopt}},
      {"a second answer to a settled question changes nothing",
       {{{100, 0, 1000}, {100, 0, 4242}, {101, ENOENT}, {101, 0, 4242}}},
       {R, R, P},
       {1000, std::nullopt, std::nullopt}},
      {"a listener, a TIME_WAIT and a request socket are nobody's",
       {{{100, 0, 1000, TCP_LISTEN, escucha}, {101, 0, 0, TCP_TIME_WAIT}, {102, 0, 0, 12}}},
       {R, R, R},
       {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    dueno::diag::Lote lote(100, ids);
    for (const Datagrama& d : c.datagramas) {
      const auto [lugar, largo] = armar(d);
      lote.leer(lugar.data(), largo);
    }
    std::vector<Estado> estados;
    std::vector<std::optional<uid_t>> duenos;
    for (std::size_t i = 0; i < lote.tamano(); ++i) {
      estados.push_back(lote.estado(i));
      duenos.push_back(lote.dueno(i));
    }
    EXPECT_EQ(estados, c.estados);
    EXPECT_EQ(duenos, c.duenos);
    EXPECT_EQ(lote.completo(), std::find(estados.begin(), estados.end(), P) == estados.end());
  }
}
#endif  // __linux__

// The fallback's reading of /proc/net/tcp (addresses as this little-endian machine prints them).
TEST(DuenoSocket, LaTablaDeProc) {
  const std::string tabla =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:BACF 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     7        0 222 1 0 100 0 0 10 0\n"
      "   2: 0100007F:D431 0100007F:BACF 01 00000000:00000000 00:00000000 00000000  4242        0 333 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:BACF 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 444 1 0 20 4 30 10 -1\n"
      "   4: 0200007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     9        0 555 1 0 100 0 0 10 0\n"
      "   5: 0100007F:ZZZZ 0100007F:BACF 01 00000000:00000000 00:00000000 00000000  5        0 666 1\n"
      "   6: cortada\n";
  const Extremo servicio{loopback, 0xBACF};
  struct Caso {
    const char* que;
    Extremo local;
    std::optional<Extremo> remoto;
    std::optional<uid_t> uid;
    std::uint64_t inodo;
  };
  const Caso casos[] = {
      {"the peer's end of a connection", {loopback, 0xD431}, servicio, 4242, 333},
      {"the service's end of it", servicio, Extremo{loopback, 0xD431}, 1000, 444},
      {"a connection nobody has", {loopback, 0xD432}, servicio, std::nullopt, 0},
      {"the listener on 127.0.0.1", servicio, std::nullopt, 1000, 111},
      {"a listener on every address covers 127.0.0.1", {loopback, 0x1F90}, std::nullopt, 7, 222},
      {"a listener on 127.0.0.2 does not", {loopback, 0x1F91}, std::nullopt, std::nullopt, 0},
      {"a listener is not a connection", servicio, Extremo{}, std::nullopt, 0},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    std::istringstream entrada(tabla);
    const std::optional<dueno::Fila> fila = dueno::enTablaTcp(entrada, c.local, c.remoto);
    ASSERT_EQ(fila.has_value(), c.uid.has_value());
    if (!fila) continue;
    EXPECT_EQ(fila->uid, *c.uid);
    EXPECT_EQ(fila->inodo, c.inodo);
  }
  std::istringstream vacia("");
  EXPECT_FALSE(dueno::enTablaTcp(vacia, servicio, std::nullopt));
}

// Another user's 22,000 sockets: the reading stops at the matching row, and what lies after it
// is never read; a row that is not there costs one pass.
TEST(DuenoSocket, LaTablaSeLeeHastaLaFilaBuscada) {
  std::string tabla = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  char fila[200];
  for (int i = 0; i < 22000; ++i) {
    std::snprintf(fila, sizeof fila,
                  "%5d: 0100007F:%04X 0100007F:BACF 01 00000000:00000000 00:00000000 00000000  4242        0 %d 1 0 20 4 30 10 -1\n",
                  i, 1024 + i, 100000 + i);
    tabla += fila;
  }
  const Extremo servicio{loopback, 0xBACF};
  std::istringstream entrada(tabla);
  const std::optional<dueno::Fila> encontrada = dueno::enTablaTcp(entrada, {loopback, 1024 + 100}, servicio);
  ASSERT_TRUE(encontrada);
  EXPECT_EQ(encontrada->inodo, 100100u);
  std::string siguiente;
  std::getline(entrada, siguiente);
  EXPECT_TRUE(siguiente.starts_with("  101:")) << "read past the matching row: " << siguiente;

  std::istringstream otra(tabla);
  EXPECT_FALSE(dueno::enTablaTcp(otra, {loopback, 0xFFFF}, servicio));
}

// The fallback's allowance: a burst, then reads at the steady rate, and never more.
TEST(DuenoSocket, ElRitmoDeLaTabla) {
  dueno::Ritmo ritmo(20, 5);
  int leidas = 0;
  for (int i = 0; i < 100; ++i) leidas += ritmo.tomar(10.0) ? 1 : 0;
  EXPECT_EQ(leidas, 5) << "a burst at one moment";
  EXPECT_FALSE(ritmo.tomar(10.01));
  EXPECT_TRUE(ritmo.tomar(10.06)) << "one more after 1/20 s";
  leidas = 0;
  for (int ms = 0; ms < 1000; ++ms) leidas += ritmo.tomar(11.0 + ms / 1000.0) ? 1 : 0;
  EXPECT_LE(leidas, 5 + 20 + 1) << "at most the burst and the rate within a second";
}

}  // namespace
}  // namespace rq
