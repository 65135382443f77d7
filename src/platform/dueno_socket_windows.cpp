// Windows: the socket's process from the TCP table (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_ALL),
// then that process's token's user. A process of another user can be opened for its token only by
// an administrator: for anyone else it answers "unknown", which the service refuses as it refuses
// another user. The table's own logic is tablaPid's, tested on every system. Where the table
// names no process at all (Wine), `disponible` is false and the service does without the
// question, as on macOS.
#if !defined(_WIN32)
#error "dueno_socket_windows.cpp is the Windows backend"
#endif

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <filesystem>
#include <vector>

#include "platform/dueno_socket.h"
#include "platform/windows.h"

namespace rq::dueno {
namespace {

// The table's ports are in network byte order, in the low 16 bits of a DWORD.
std::uint16_t puertoDe(DWORD valor) { return ::ntohs(static_cast<u_short>(valor & 0xFFFF)); }

std::optional<std::vector<tablaPid::FilaTcp>> leerTabla() {
  std::vector<unsigned char> memoria(16 * 1024);
  for (int intento = 0; intento < 8; ++intento) {
    DWORD largo = static_cast<DWORD>(memoria.size());
    const DWORD r = ::GetExtendedTcpTable(memoria.data(), &largo, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (r == ERROR_INSUFFICIENT_BUFFER) {
      // The table grew meanwhile: room for what it asks, and some more.
      memoria.resize(largo + 4096);
      continue;
    }
    if (r != NO_ERROR) return std::nullopt;
    const auto* tabla = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(memoria.data());
    std::vector<tablaPid::FilaTcp> filas;
    filas.reserve(tabla->dwNumEntries);
    for (DWORD i = 0; i < tabla->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& f = tabla->table[i];
      filas.push_back({.local = {::ntohl(f.dwLocalAddr), puertoDe(f.dwLocalPort)},
                       .remoto = {::ntohl(f.dwRemoteAddr), puertoDe(f.dwRemotePort)},
                       .estado = f.dwState,
                       .pid = f.dwOwningPid});
    }
    return filas;
  }
  return std::nullopt;
}

std::optional<Usuario> usuarioDe(unsigned long pid) {
  const HANDLE proceso = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (proceso == nullptr) return std::nullopt;
  HANDLE token = nullptr;
  std::optional<Usuario> usuario;
  if (::OpenProcessToken(proceso, TOKEN_QUERY, &token)) {
    usuario = windows::usuarioDeToken(token);
    ::CloseHandle(token);
  }
  ::CloseHandle(proceso);
  return usuario;
}

std::optional<std::string> programaDe(unsigned long pid) {
  const HANDLE proceso = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (proceso == nullptr) return std::nullopt;
  std::vector<wchar_t> ruta(32768);
  DWORD largo = static_cast<DWORD>(ruta.size());
  std::optional<std::string> programa;
  if (::QueryFullProcessImageNameW(proceso, 0, ruta.data(), &largo)) {
    programa = windows::utf8(std::filesystem::path(std::wstring(ruta.data(), largo)).filename().wstring());
  }
  ::CloseHandle(proceso);
  return programa;
}

const tablaPid::Consultas& consultas() {
  static const tablaPid::Consultas propias{leerTabla, usuarioDe, programaDe};
  return propias;
}

}  // namespace

Usuario propio() { return windows::usuarioPropio(); }
Usuario cuentaDelSistema() { return "S-1-5-18"; }
bool delSistema(const Usuario& usuario) { return usuario == cuentaDelSistema(); }
std::string nombre(const Usuario& usuario) { return usuario; }
std::string numero(const Usuario& usuario) { return usuario; }

std::optional<std::string> nombreDeCuenta(const Usuario& usuario) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(windows::utf16(usuario).c_str(), &sid)) return std::nullopt;
  wchar_t cuenta[256];
  wchar_t dominio[256];
  DWORD largoCuenta = 256, largoDominio = 256;
  SID_NAME_USE uso{};
  std::optional<std::string> nombreHallado;
  if (::LookupAccountSidW(nullptr, sid, cuenta, &largoCuenta, dominio, &largoDominio, &uso) && largoCuenta > 0) {
    nombreHallado = (largoDominio > 0 ? windows::utf8(dominio) + "\\" : std::string()) + windows::utf8(cuenta);
  }
  ::LocalFree(sid);
  return nombreHallado;
}

namespace {

// Whether the TCP table names the process of a connection: one of this process's own, made for
// the question. Windows always does; Wine's table names no process, and then no owner can be
// told at all.
bool nombraProcesos() {
  WSADATA datos{};
  if (::WSAStartup(MAKEWORD(2, 2), &datos) != 0) return false;
  bool nombra = false;
  const SOCKET escucha = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const SOCKET cliente = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int largo = sizeof dir;
  if (escucha != INVALID_SOCKET && cliente != INVALID_SOCKET &&
      ::bind(escucha, reinterpret_cast<const sockaddr*>(&dir), sizeof dir) == 0 && ::listen(escucha, 1) == 0 &&
      ::getsockname(escucha, reinterpret_cast<sockaddr*>(&dir), &largo) == 0 &&
      ::connect(cliente, reinterpret_cast<const sockaddr*>(&dir), sizeof dir) == 0) {
    sockaddr_in propia{};
    largo = sizeof propia;
    ::getsockname(cliente, reinterpret_cast<sockaddr*>(&propia), &largo);
    const Extremo local{::ntohl(propia.sin_addr.s_addr), ::ntohs(propia.sin_port)};
    const Extremo remoto{::ntohl(dir.sin_addr.s_addr), ::ntohs(dir.sin_port)};
    if (const auto filas = leerTabla()) {
      for (const tablaPid::FilaTcp& fila : *filas) {
        if (fila.local == local && fila.remoto == remoto) nombra = fila.pid == ::GetCurrentProcessId();
      }
    }
  }
  if (cliente != INVALID_SOCKET) ::closesocket(cliente);
  if (escucha != INVALID_SOCKET) ::closesocket(escucha);
  ::WSACleanup();
  return nombra;
}

}  // namespace

bool disponible() {
  static const bool nombra = nombraProcesos();
  return nombra;
}

std::optional<Usuario> deConexion(const Extremo& local, const Extremo& remoto) {
  return tablaPid::deConexion(consultas(), local, remoto);
}

// Nothing to keep open between questions: each reads the table afresh.
class Sondeo::Enlace {};
Sondeo::Sondeo() = default;
Sondeo::~Sondeo() = default;
std::optional<Usuario> Sondeo::deConexion(const Extremo& local, const Extremo& remoto) {
  return tablaPid::deConexion(consultas(), local, remoto);
}
std::vector<std::optional<Usuario>> Sondeo::deConexiones(const std::vector<Pregunta>& preguntas) {
  std::vector<std::optional<Usuario>> duenos;
  duenos.reserve(preguntas.size());
  for (const Pregunta& p : preguntas) duenos.push_back(deConexion(p.local, p.remoto));
  return duenos;
}

std::optional<Escuchante> deEscucha(std::uint16_t puerto) { return tablaPid::deEscucha(consultas(), puerto); }

// /proc/net/tcp is Linux's.
std::optional<Fila> enTablaTcp(std::string_view, const Extremo&, const std::optional<Extremo>&) { return std::nullopt; }

}  // namespace rq::dueno
