// Who the service lets in: the decision from a table, and the log's one line per other user.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/portero.h"

namespace rq {
namespace {

TEST(Portero, QuienEsAdmitido) {
  struct Caso {
    std::optional<uid_t> dueno;
    uid_t propio;
    bool admitido;
  };
  const Caso casos[] = {
      {1000, 1000, true},           // this user
      {0, 1000, true},              // root
      {1001, 1000, false},          // another user
      {std::nullopt, 1000, false},  // nobody knows whose (a peer already gone)
      {0, 0, true},                 // the agent run as root serves root
      {1000, 0, false},             // ... and no one else
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(parAdmitido(c.dueno, c.propio), c.admitido)
        << (c.dueno ? std::to_string(*c.dueno) : "?") << " for " << c.propio;
  }
}

TEST(Portero, AnotaUnaVezPorUsuario) {
  // The peer's port says whose the stand-in's socket is.
  const std::map<std::uint16_t, std::optional<uid_t>> duenos = {
      {1, 1000}, {2, 4242}, {3, 4343}, {4, std::nullopt}};
  std::vector<std::string> lineas;
  std::vector<std::pair<dueno::Extremo, dueno::Extremo>> preguntas;
  Portero portero(
      1000, [&](const std::string& l) { lineas.push_back(l); },
      [&](const dueno::Extremo& par, const dueno::Extremo& local) {
        preguntas.emplace_back(par, local);
        return duenos.at(par.puerto);
      });
  const dueno::Extremo local{0x7F000001, 47823};
  std::vector<bool> admitidos;
  for (const std::uint16_t p : std::vector<std::uint16_t>{1, 2, 2, 3, 4, 4, 1, 3}) admitidos.push_back(portero(dueno::Extremo{0x7F000001, p}, local));
  EXPECT_EQ(admitidos, (std::vector<bool>{true, false, false, false, false, false, true, false}));
  EXPECT_EQ(lineas, (std::vector<std::string>{
                        "se cerró sin respuesta una conexión de otro usuario (uid 4242)",
                        "se cerró sin respuesta una conexión de otro usuario (uid 4343)",
                        "se cerró sin respuesta una conexión de dueño desconocido",
                    }));
  ASSERT_EQ(preguntas.size(), 8u);
  EXPECT_EQ(preguntas[0].second, local) << "the peer's socket is asked about with the service's end as its peer";
}

}  // namespace
}  // namespace rq
