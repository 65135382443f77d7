// Windows' real answer for sockets of this process: Windows' TCP table and this process's token
// (under Wine, Wine's), the peer's row told from the service's.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/dueno_socket.h"

namespace rq {
namespace {

using dueno::Extremo;

struct Winsock {
  Winsock() { ::WSAStartup(MAKEWORD(2, 2), &datos); }
  ~Winsock() { ::WSACleanup(); }
  WSADATA datos{};
};

Extremo extremo(SOCKET s, bool propio) {
  sockaddr_in dir{};
  int largo = sizeof dir;
  if (propio) {
    ::getsockname(s, reinterpret_cast<sockaddr*>(&dir), &largo);
  } else {
    ::getpeername(s, reinterpret_cast<sockaddr*>(&dir), &largo);
  }
  return {::ntohl(dir.sin_addr.s_addr), ::ntohs(dir.sin_port)};
}

TEST(DuenoSocketWindows, UnaConexionPropiaEsDeEsteUsuario) {
  Winsock winsock;
  const SOCKET escucha = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(escucha, reinterpret_cast<sockaddr*>(&dir), sizeof dir), 0);
  ASSERT_EQ(::listen(escucha, 4), 0);
  const Extremo servicio = extremo(escucha, true);
  const SOCKET cliente = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  dir.sin_port = ::htons(servicio.puerto);
  ASSERT_EQ(::connect(cliente, reinterpret_cast<const sockaddr*>(&dir), sizeof dir), 0);
  const SOCKET aceptado = ::accept(escucha, nullptr, nullptr);
  ASSERT_NE(aceptado, INVALID_SOCKET);

  EXPECT_FALSE(dueno::propio().empty());
  EXPECT_EQ(dueno::propio().rfind("S-1-", 0), 0u) << dueno::propio();
  if (!dueno::disponible()) {
    // Wine's TCP table names no process: nothing here can tell an owner, and the service does
    // without the question (what a real Windows answers is on docs/windows.md's list).
    GTEST_SKIP() << "the TCP table names no process here (Wine)";
  }
  const Extremo par = extremo(aceptado, false);
  EXPECT_EQ(dueno::deConexion(par, servicio), dueno::propio());
  dueno::Sondeo sondeo;
  EXPECT_EQ(sondeo.deConexion(par, servicio), dueno::propio());
  EXPECT_EQ(dueno::deConexion(Extremo{0x7F000001, 1}, servicio), std::nullopt) << "no such connection";

  const std::optional<dueno::Escuchante> escuchante = dueno::deEscucha(servicio.puerto);
  ASSERT_TRUE(escuchante.has_value());
  EXPECT_EQ(escuchante->uid, dueno::propio());
  EXPECT_EQ(escuchante->pid, static_cast<pid_t>(::GetCurrentProcessId()));
  EXPECT_EQ(escuchante->programa, "rq_platform_tests.exe");

  ::closesocket(aceptado);
  ::closesocket(cliente);
  ::closesocket(escucha);
}

}  // namespace
}  // namespace rq
