// The search for a socket's owner over libproc's answers (dueno_libproc.h). libproc fills
// buffers the caller sizes: a list of process ids (proc_listpids), a process's descriptors
// (proc_pidinfo with PROC_PIDLISTFDS), one socket's information (proc_pidfdinfo with
// PROC_PIDFDSOCKETINFO, a socket_fdinfo whose TCP part gives both ends and the state). Each list
// is asked for its size first and then read into a little more room, since processes and
// descriptors come and go between the two calls; a process that went meanwhile is skipped.
#include "platform/dueno_libproc.h"

#include <arpa/inet.h>
#include <libproc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace rq::dueno::libproc {
namespace {

// A list of `T` that `leer(memoria, tamaño)` fills and whose size in bytes `leer(nullptr, 0)`
// estimates. Read again with more room while it comes back full: what came meanwhile fits.
template <typename T, typename Leer>
std::vector<T> lista(Leer leer) {
  int estimado = leer(nullptr, 0);
  for (int intento = 0; intento < 4 && estimado > 0; ++intento) {
    std::vector<T> elementos(static_cast<std::size_t>(estimado) / sizeof(T) + 16 + 16 * intento);
    const int bytes = static_cast<int>(elementos.size() * sizeof(T));
    const int llenos = leer(elementos.data(), bytes);
    if (llenos <= 0) return {};
    if (llenos < bytes) {
      elementos.resize(static_cast<std::size_t>(llenos) / sizeof(T));
      return elementos;
    }
    estimado = llenos * 2;
  }
  return {};
}

std::vector<int> procesosDe(const Llamadas& ll, uid_t usuario) {
  std::vector<int> pids = lista<int>([&](void* memoria, int tamano) {
    return ll.listarPids(PROC_UID_ONLY, static_cast<std::uint32_t>(usuario), memoria, tamano);
  });
  std::erase_if(pids, [](int pid) { return pid <= 0; });
  return pids;
}

std::vector<proc_fdinfo> descriptoresDe(const Llamadas& ll, int pid) {
  return lista<proc_fdinfo>([&](void* memoria, int tamano) { return ll.infoPid(pid, PROC_PIDLISTFDS, 0, memoria, tamano); });
}

// One TCP socket of a process, IPv4 or an IPv6 one that carries IPv4 (mapped addresses).
struct SocketTcp {
  Extremo local;
  Extremo remoto;
  bool escuchando = false;
  bool todaDireccion6 = false;  // an IPv6 socket bound to every address (IPv4's too)
};

std::optional<SocketTcp> tcpDe(const Llamadas& ll, int pid, int fd) {
  socket_fdinfo info{};
  if (ll.infoDescriptor(pid, fd, PROC_PIDFDSOCKETINFO, &info, static_cast<int>(sizeof info)) <
      static_cast<int>(sizeof info)) {
    return std::nullopt;
  }
  if (info.psi.soi_kind != SOCKINFO_TCP) return std::nullopt;
  const tcp_sockinfo& tcp = info.psi.soi_proto.pri_tcp;
  const in_sockinfo& in = tcp.tcpsi_ini;
  SocketTcp socket;
  socket.escuchando = tcp.tcpsi_state == TSI_S_LISTEN;
  // Ports are kept in network byte order in the low 16 bits.
  socket.local.puerto = ntohs(static_cast<std::uint16_t>(in.insi_lport));
  socket.remoto.puerto = ntohs(static_cast<std::uint16_t>(in.insi_fport));
  if ((in.insi_vflag & INI_IPV4) != 0) {
    socket.local.ip = ntohl(in.insi_laddr.ina_46.i46a_addr4.s_addr);
    socket.remoto.ip = ntohl(in.insi_faddr.ina_46.i46a_addr4.s_addr);
    return socket;
  }
  if ((in.insi_vflag & INI_IPV6) != 0 && socket.escuchando) {
    const auto& bytes = in.insi_laddr.ina_6.s6_addr;
    socket.todaDireccion6 = std::all_of(std::begin(bytes), std::end(bytes), [](auto b) { return b == 0; });
    if (socket.todaDireccion6) return socket;
  }
  return std::nullopt;
}

// Calls `ver(pid, socket)` for every TCP socket of `usuario`'s processes until it says to stop.
template <typename Ver>
bool recorrer(const Llamadas& ll, uid_t usuario, Ver ver) {
  for (const int pid : procesosDe(ll, usuario)) {
    for (const proc_fdinfo& fd : descriptoresDe(ll, pid)) {
      if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
      if (const std::optional<SocketTcp> socket = tcpDe(ll, pid, fd.proc_fd); socket && ver(pid, *socket)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<uid_t> deConexion(const Llamadas& ll, uid_t propio, const Extremo& local, const Extremo& remoto) {
  const bool hallado = recorrer(ll, propio, [&](int, const SocketTcp& s) {
    return !s.escuchando && !s.todaDireccion6 && s.local == local && s.remoto == remoto;
  });
  if (hallado) return propio;
  return std::nullopt;
}

std::optional<Escuchante> deEscucha(const Llamadas& ll, uid_t propio, std::uint16_t puerto) {
  std::optional<Escuchante> escuchante;
  recorrer(ll, propio, [&](int pid, const SocketTcp& s) {
    if (!s.escuchando || s.local.puerto != puerto) return false;
    if (!s.todaDireccion6 && s.local.ip != 0x7F000001 && s.local.ip != 0) return false;
    escuchante = Escuchante{.uid = propio, .pid = static_cast<pid_t>(pid), .programa = {}};
    std::array<char, 256> nombre{};
    if (ll.nombre != nullptr && ll.nombre(pid, nombre.data(), static_cast<std::uint32_t>(nombre.size())) > 0) {
      escuchante->programa = std::string(nombre.data(), ::strnlen(nombre.data(), nombre.size()));
    }
    return true;
  });
  return escuchante;
}

}  // namespace rq::dueno::libproc
