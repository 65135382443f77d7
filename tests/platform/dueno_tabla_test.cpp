// Windows' answer to "whose is this socket", from its TCP table and each process's user, against
// stand-ins of both: which row is the peer's, the kernel's own processes, what cannot be known.
#include <gtest/gtest.h>

#include <map>

#include "platform/dueno_socket.h"
#include "usuarios_prueba.h"

namespace rq {
namespace {

using dueno::Extremo;
using dueno::Usuario;
using dueno::tablaPid::FilaTcp;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr unsigned long kEstablecida = 5;

using prueba::usuario;

struct Banco {
  std::optional<std::vector<FilaTcp>> tabla;
  std::map<unsigned long, Usuario> usuarios;  // processes whose token can be read
  std::map<unsigned long, std::string> programas;
  int lecturasDeTabla = 0;

  dueno::tablaPid::Consultas consultas() {
    return {[this] {
              ++lecturasDeTabla;
              return tabla;
            },
            [this](unsigned long pid) -> std::optional<Usuario> {
              const auto u = usuarios.find(pid);
              if (u == usuarios.end()) return std::nullopt;
              return u->second;
            },
            [this](unsigned long pid) -> std::optional<std::string> {
              const auto p = programas.find(pid);
              if (p == programas.end()) return std::nullopt;
              return p->second;
            }};
  }
};

TEST(DuenoTablaPid, LaFilaDelParYElUsuarioDeSuProceso) {
  const Extremo servicio{kLoopback, 47823};
  const Extremo par{kLoopback, 50001}, otroPar{kLoopback, 50002}, ajeno{kLoopback, 50003}, sistema{kLoopback, 50004},
      nadie{kLoopback, 50005};
  Banco banco;
  const Usuario ana = usuario(1000), pepe = usuario(1001);
  banco.tabla = std::vector<FilaTcp>{
      {{kLoopback, 47823}, {0, 0}, dueno::tablaPid::kEscuchando, 100},  // the service itself
      {servicio, par, kEstablecida, 100},                               // its end of the peer's connection
      {par, servicio, kEstablecida, 200},                               // the peer's end
      {otroPar, servicio, kEstablecida, 300},
      {ajeno, servicio, kEstablecida, 400},
      {sistema, servicio, kEstablecida, 4},
      {nadie, servicio, kEstablecida, 0},
  };
  banco.usuarios = {{100, ana}, {200, ana}, {300, pepe}};  // 400: cannot be opened
  const auto consultas = banco.consultas();

  EXPECT_EQ(dueno::tablaPid::deConexion(consultas, par, servicio), ana) << "the peer's own row, not the service's";
  EXPECT_EQ(dueno::tablaPid::deConexion(consultas, otroPar, servicio), pepe);
  EXPECT_EQ(dueno::tablaPid::deConexion(consultas, ajeno, servicio), std::nullopt) << "a process that cannot be opened";
  EXPECT_EQ(dueno::tablaPid::deConexion(consultas, sistema, servicio), dueno::cuentaDelSistema());
  EXPECT_EQ(dueno::tablaPid::deConexion(consultas, nadie, servicio), std::nullopt) << "a row that names no process";
  EXPECT_EQ(dueno::tablaPid::deConexion(consultas, Extremo{kLoopback, 59999}, servicio), std::nullopt) << "gone";
  // The end that listens is never a peer, even with a matching port.
  EXPECT_EQ(dueno::tablaPid::deConexion(consultas, Extremo{kLoopback, 47823}, Extremo{0, 0}), std::nullopt);

  banco.tabla.reset();  // Windows gives no table
  EXPECT_EQ(dueno::tablaPid::deConexion(banco.consultas(), par, servicio), std::nullopt);
  EXPECT_EQ(dueno::tablaPid::deConexion(dueno::tablaPid::Consultas{}, par, servicio), std::nullopt);
}

TEST(DuenoTablaPid, QuienEscuchaEnElPuerto) {
  Banco banco;
  const Usuario ana = usuario(1000);
  banco.usuarios = {{700, ana}};
  banco.programas = {{700, "python.exe"}};
  const struct {
    const char* caso;
    FilaTcp fila;
    bool hallado;
  } filas[] = {
      {"en 127.0.0.1", {{kLoopback, 47823}, {0, 0}, dueno::tablaPid::kEscuchando, 700}, true},
      {"en todas las direcciones", {{0, 47823}, {0, 0}, dueno::tablaPid::kEscuchando, 700}, true},
      {"en otra dirección", {{0xC0A80001, 47823}, {0, 0}, dueno::tablaPid::kEscuchando, 700}, false},
      {"otro puerto", {{kLoopback, 47824}, {0, 0}, dueno::tablaPid::kEscuchando, 700}, false},
      {"una conexión, no una escucha", {{kLoopback, 47823}, {kLoopback, 5000}, kEstablecida, 700}, false},
  };
  for (const auto& f : filas) {
    SCOPED_TRACE(f.caso);
    banco.tabla = std::vector<FilaTcp>{f.fila};
    const std::optional<dueno::Escuchante> e = dueno::tablaPid::deEscucha(banco.consultas(), 47823);
    ASSERT_EQ(e.has_value(), f.hallado);
    if (!e) continue;
    EXPECT_EQ(e->uid, ana);
    EXPECT_EQ(e->pid, 700);
    EXPECT_EQ(e->programa, "python.exe");
  }
  // The kernel's own listener (pid 4, http.sys): the system's, with no program to name.
  banco.tabla = std::vector<FilaTcp>{{{0, 47823}, {0, 0}, dueno::tablaPid::kEscuchando, 4}};
  const std::optional<dueno::Escuchante> sistema = dueno::tablaPid::deEscucha(banco.consultas(), 47823);
  ASSERT_TRUE(sistema.has_value());
  EXPECT_EQ(sistema->uid, dueno::cuentaDelSistema());
  EXPECT_EQ(sistema->programa, "");
}

}  // namespace
}  // namespace rq
