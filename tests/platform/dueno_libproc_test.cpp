// The macOS peer check's search, run here against a stand-in of libproc's calls: a small table
// of processes, each with its user, name and descriptors, answered as libproc answers (sizes
// first, then lists into the caller's room; a process that is gone answers nothing).
#include "platform/dueno_libproc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libproc.h>

#include <cstring>
#include <string>
#include <vector>

namespace rq::dueno::libproc {
namespace {

constexpr uid_t kYo = 501;
constexpr uid_t kOtro = 502;
constexpr std::uint32_t kLocal = 0x7F000001;
constexpr std::uint16_t kPuerto = 47823;

struct Socket {
  int fd;
  int tipoSocket = SOCKINFO_TCP;
  std::uint8_t familia = INI_IPV4;
  Extremo local;
  Extremo remoto;
  int estado = TSI_S_ESTABLISHED;
};

struct Proceso {
  int pid;
  uid_t uid;
  std::string nombre;
  std::vector<Socket> sockets;
  std::vector<int> otros;  // descriptors that are no socket (files, pipes)
  bool ido = false;        // gone between the list of processes and the look at its descriptors
};

// The table the stand-in answers from, and how it misbehaves.
struct Sistema {
  std::vector<Proceso> procesos;
  int nacenEntreLlamadas = 0;  // processes of kYo that start between the size call and the list
  std::vector<std::uint32_t> tiposPedidos;
};
Sistema* sistema = nullptr;

const Proceso* proceso(int pid) {
  for (const Proceso& p : sistema->procesos) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

int listarPids(std::uint32_t tipo, std::uint32_t dato, void* memoria, int tamano) {
  sistema->tiposPedidos.push_back(tipo);
  if (tipo != PROC_UID_ONLY) return -1;
  std::vector<int> pids;
  for (const Proceso& p : sistema->procesos) {
    if (p.uid == dato) pids.push_back(p.pid);
  }
  if (memoria == nullptr) return static_cast<int>(pids.size() * sizeof(int));
  for (int i = 0; i < sistema->nacenEntreLlamadas; ++i) pids.insert(pids.begin(), 9000 + i);
  const std::size_t caben = std::min(pids.size(), static_cast<std::size_t>(tamano) / sizeof(int));
  std::memcpy(memoria, pids.data(), caben * sizeof(int));
  return static_cast<int>(caben * sizeof(int));
}

int infoPid(int pid, int sabor, std::uint64_t, void* memoria, int tamano) {
  const Proceso* p = proceso(pid);
  if (p == nullptr || p->ido || sabor != PROC_PIDLISTFDS) return 0;
  std::vector<proc_fdinfo> fds;
  for (const int fd : p->otros) fds.push_back({fd, 1});
  for (const Socket& s : p->sockets) fds.push_back({s.fd, PROX_FDTYPE_SOCKET});
  if (memoria == nullptr) return static_cast<int>(fds.size() * sizeof(proc_fdinfo));
  const std::size_t caben = std::min(fds.size(), static_cast<std::size_t>(tamano) / sizeof(proc_fdinfo));
  std::memcpy(memoria, fds.data(), caben * sizeof(proc_fdinfo));
  return static_cast<int>(caben * sizeof(proc_fdinfo));
}

int infoDescriptor(int pid, int fd, int sabor, void* memoria, int tamano) {
  const Proceso* p = proceso(pid);
  if (p == nullptr || sabor != PROC_PIDFDSOCKETINFO || tamano < static_cast<int>(sizeof(socket_fdinfo))) return 0;
  for (const Socket& s : p->sockets) {
    if (s.fd != fd) continue;
    socket_fdinfo info{};
    info.psi.soi_kind = s.tipoSocket;
    tcp_sockinfo& tcp = info.psi.soi_proto.pri_tcp;
    tcp.tcpsi_state = s.estado;
    tcp.tcpsi_ini.insi_vflag = s.familia;
    tcp.tcpsi_ini.insi_lport = htons(s.local.puerto);
    tcp.tcpsi_ini.insi_fport = htons(s.remoto.puerto);
    if (s.familia & INI_IPV4) {
      tcp.tcpsi_ini.insi_laddr.ina_46.i46a_addr4.s_addr = htonl(s.local.ip);
      tcp.tcpsi_ini.insi_faddr.ina_46.i46a_addr4.s_addr = htonl(s.remoto.ip);
    } else if (s.local.ip != 0) {
      tcp.tcpsi_ini.insi_laddr.ina_6.s6_addr[15] = 1;  // ::1
    }
    std::memcpy(memoria, &info, sizeof info);
    return static_cast<int>(sizeof info);
  }
  return 0;
}

int nombre(int pid, void* memoria, std::uint32_t tamano) {
  const Proceso* p = proceso(pid);
  if (p == nullptr || tamano <= p->nombre.size()) return 0;
  std::memcpy(memoria, p->nombre.c_str(), p->nombre.size() + 1);
  return static_cast<int>(p->nombre.size());
}

constexpr Llamadas kSustituto{&listarPids, &infoPid, &infoDescriptor, &nombre};

class DuenoLibproc : public ::testing::Test {
 protected:
  void SetUp() override { sistema = &sistema_; }
  void TearDown() override { sistema = nullptr; }
  Sistema sistema_;
};

const Extremo kServicio{kLocal, kPuerto};
const Extremo kPar{kLocal, 50123};

TEST_F(DuenoLibproc, ElParEsDeEsteUsuarioSoloSiUnoDeSusProcesosTieneSuSocket) {
  // Chrome's socket to the service, among the user's other processes and descriptors; the
  // service's own end of the same connection (ends the other way round); a listener.
  const Proceso agente{10, kYo, "Rivivu Quibel",
                       {{3, SOCKINFO_TCP, INI_IPV4, kServicio, {}, TSI_S_LISTEN}, {7, SOCKINFO_TCP, INI_IPV4, kServicio, kPar}},
                       {0, 1, 2}};
  const Proceso chrome{20, kYo, "Google Chrome", {{41, SOCKINFO_TCP, INI_IPV4, kPar, kServicio}}, {0, 5}};
  const Proceso otro{30, kOtro, "curl", {{4, SOCKINFO_TCP, INI_IPV4, kPar, kServicio}}, {}};
  const struct {
    const char* caso;
    std::vector<Proceso> procesos;
    Extremo par;
    std::optional<uid_t> esperado;
  } casos[] = {
      {"the peer's socket in one of this user's processes", {agente, chrome}, kPar, kYo},
      // Not found among this user's: refused, even where another user's process holds it.
      {"only another user's process holds it", {agente, otro}, kPar, std::nullopt},
      {"nobody holds it", {agente}, kPar, std::nullopt},
      {"another port of the same address", {agente, chrome}, {kLocal, 50124}, std::nullopt},
      {"the process is gone before its descriptors are read", {agente, [&] { Proceso p = chrome; p.ido = true; return p; }()},
       kPar, std::nullopt},
      // An IPv6 socket connected to the mapped IPv4 address carries IPv4's flag, and counts.
      {"an IPv6 socket on a mapped address",
       {agente, {21, kYo, "Firefox", {{8, SOCKINFO_TCP, INI_IPV4 | INI_IPV6, kPar, kServicio}}, {}}}, kPar, kYo},
      {"a socket of another kind with the same ends", {agente, {22, kYo, "x", {{8, 1, INI_IPV4, kPar, kServicio}}, {}}},
       kPar, std::nullopt},
      {"a listener on the peer's address and port is no peer",
       {agente, {23, kYo, "x", {{8, SOCKINFO_TCP, INI_IPV4, kPar, {}, TSI_S_LISTEN}}, {}}}, kPar, std::nullopt},
  };
  for (const auto& c : casos) {
    sistema_.procesos = c.procesos;
    EXPECT_EQ(deConexion(kSustituto, kYo, c.par, kServicio), c.esperado) << c.caso;
  }
  // Only this user's processes are asked for: the list is filtered by the effective user.
  for (const std::uint32_t tipo : sistema_.tiposPedidos) EXPECT_EQ(tipo, PROC_UID_ONLY);
}

TEST_F(DuenoLibproc, ProcesosQueNacenEntreLasDosLlamadasNoEsconderElPar) {
  // More processes than the first size said: the list comes back full and is read again, larger.
  sistema_.procesos = {{20, kYo, "Google Chrome", {{41, SOCKINFO_TCP, INI_IPV4, kPar, kServicio}}, {}}};
  sistema_.nacenEntreLlamadas = 40;
  EXPECT_EQ(deConexion(kSustituto, kYo, kPar, kServicio), kYo);
  // And a process with more descriptors than fit at first.
  Proceso muchos{20, kYo, "Google Chrome", {{900, SOCKINFO_TCP, INI_IPV4, kPar, kServicio}}, {}};
  for (int fd = 0; fd < 500; ++fd) muchos.otros.push_back(fd);
  sistema_.procesos = {muchos};
  sistema_.nacenEntreLlamadas = 0;
  EXPECT_EQ(deConexion(kSustituto, kYo, kPar, kServicio), kYo);
}

TEST_F(DuenoLibproc, QuienEscuchaEnElPuerto) {
  const struct {
    const char* caso;
    Socket socket;
    bool esperado;
  } casos[] = {
      {"on 127.0.0.1", {3, SOCKINFO_TCP, INI_IPV4, kServicio, {}, TSI_S_LISTEN}, true},
      {"on every IPv4 address", {3, SOCKINFO_TCP, INI_IPV4, {0, kPuerto}, {}, TSI_S_LISTEN}, true},
      {"on every address of both families", {3, SOCKINFO_TCP, INI_IPV6, {0, kPuerto}, {}, TSI_S_LISTEN}, true},
      {"on IPv6's loopback only", {3, SOCKINFO_TCP, INI_IPV6, {1, kPuerto}, {}, TSI_S_LISTEN}, false},
      {"on another address", {3, SOCKINFO_TCP, INI_IPV4, {0x0A000001, kPuerto}, {}, TSI_S_LISTEN}, false},
      {"a connection from that port, not a listener", {3, SOCKINFO_TCP, INI_IPV4, kServicio, kPar}, false},
      {"on another port", {3, SOCKINFO_TCP, INI_IPV4, {kLocal, 8080}, {}, TSI_S_LISTEN}, false},
  };
  for (const auto& c : casos) {
    sistema_.procesos = {{77, kYo, "nc", {c.socket}, {0}}};
    const std::optional<Escuchante> e = deEscucha(kSustituto, kYo, kPuerto);
    ASSERT_EQ(e.has_value(), c.esperado) << c.caso;
    if (!e) continue;
    EXPECT_EQ(e->uid, kYo) << c.caso;
    EXPECT_EQ(e->pid, 77) << c.caso;
    EXPECT_EQ(e->programa, "nc") << c.caso;
  }
  // Another user's listener cannot be seen.
  sistema_.procesos = {{78, kOtro, "nc", {{3, SOCKINFO_TCP, INI_IPV4, kServicio, {}, TSI_S_LISTEN}}, {}}};
  EXPECT_EQ(deEscucha(kSustituto, kYo, kPuerto), std::nullopt);
}

}  // namespace
}  // namespace rq::dueno::libproc
