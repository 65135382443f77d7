// Who the service lets in: the decision from a table, and the log's one line per other user.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/portero.h"
#include "usuarios_prueba.h"

namespace rq {
namespace {

using dueno::Usuario;
using prueba::usuario;

const Usuario kSistema = dueno::cuentaDelSistema();

TEST(Portero, QuienEsAdmitido) {
  struct Caso {
    std::optional<Usuario> dueno;
    Usuario propio;
    bool admitido;
  };
  const Caso casos[] = {
      {usuario(1000), usuario(1000), true},  // this user
      {kSistema, usuario(1000), true},       // root
      {usuario(1001), usuario(1000), false},  // another user
      {std::nullopt, usuario(1000), false},   // nobody knows whose (a peer already gone)
      {kSistema, kSistema, true},             // the agent run as root serves root
      {usuario(1000), kSistema, false},       // ... and no one else
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(parAdmitido(c.dueno, c.propio), c.admitido)
        << (c.dueno ? dueno::nombre(*c.dueno) : "?") << " for " << dueno::nombre(c.propio);
  }
}

TEST(Portero, AnotaUnaVezPorUsuario) {
  // The peer's port says whose the stand-in's socket is.
  const std::map<std::uint16_t, std::optional<Usuario>> duenos = {
      {1, usuario(1000)}, {2, usuario(4242)}, {3, usuario(4343)}, {4, std::nullopt}};
  std::vector<std::string> lineas;
  std::vector<std::pair<dueno::Extremo, dueno::Extremo>> preguntas;
  Portero portero(
      usuario(1000), [&](const std::string& l) { lineas.push_back(l); },
      [&](const std::vector<dueno::Pregunta>& lote) {
        std::vector<std::optional<Usuario>> respuesta;
        for (const dueno::Pregunta& p : lote) {
          preguntas.emplace_back(p.local, p.remoto);
          // The stand-in leaves out its answer for port 5: that peer is nobody's.
          if (p.local.puerto != 5) respuesta.push_back(duenos.at(p.local.puerto));
        }
        return respuesta;
      });
  const dueno::Extremo local{0x7F000001, 47823};
  const auto pares = [](std::vector<std::uint16_t> puertos) {
    std::vector<dueno::Extremo> v;
    for (const std::uint16_t p : puertos) v.push_back(dueno::Extremo{0x7F000001, p});
    return v;
  };
  // Two turns: each peer's verdict is its own, and the lines are not repeated across turns.
  std::vector<bool> admitidos = portero(pares({1, 2, 2, 3}), local);
  for (const bool b : portero(pares({4, 4, 1, 3}), local)) admitidos.push_back(b);
  EXPECT_EQ(admitidos, (std::vector<bool>{true, false, false, false, false, false, true, false}));
  EXPECT_EQ(portero(pares({1, 5}), local), (std::vector<bool>{true, false})) << "a peer left unanswered";
  EXPECT_EQ(lineas, (std::vector<std::string>{
                        "se cerró sin respuesta una conexión de otro usuario (" + dueno::nombre(usuario(4242)) + ")",
                        "se cerró sin respuesta una conexión de otro usuario (" + dueno::nombre(usuario(4343)) + ")",
                        "se cerró sin respuesta una conexión de dueño desconocido",
                    }));
#if defined(__linux__) || defined(__APPLE__)
  EXPECT_EQ(dueno::nombre(usuario(4242)), "uid 4242");
#endif
  ASSERT_EQ(preguntas.size(), 10u);
  EXPECT_EQ(preguntas[0].second, local) << "the peer's socket is asked about with the service's end as its peer";
}

}  // namespace
}  // namespace rq
