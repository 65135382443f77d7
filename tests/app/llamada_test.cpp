// A later start calling the running instance over its socket: the token one way, one word back.
#include "app/llamada.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "carpeta_temporal.h"

namespace rq {
namespace {

using namespace std::chrono_literals;

// What the listener heard, and the responders it kept.
struct Oido {
  std::mutex mutex;
  std::condition_variable cambio;
  std::vector<std::string> tokens;
  std::vector<llamada::Escucha::Responder> guardados;
  void oir(std::string token, llamada::Escucha::Responder responder, bool guardar) {
    std::lock_guard lock(mutex);
    tokens.push_back(std::move(token));
    if (guardar) guardados.push_back(std::move(responder));
    cambio.notify_all();
  }
  bool esperar(std::size_t n) {
    std::unique_lock lock(mutex);
    return cambio.wait_for(lock, 10s, [&] { return tokens.size() >= n; });
  }
};

class Llamada : public ::testing::Test {
 protected:
  prueba::CarpetaTemporal carpeta;
  archivos::Ruta ruta = carpeta.ruta() / "com.tarsen.rivivu-quibel.llamada";
};

TEST_F(Llamada, ElTokenLlegaYLaPalabraVuelveUnArchivoViejoNoEstorba) {
  // Left behind by an instance that was killed.
  std::ofstream(ruta) << "viejo";
  Oido oido;
  {
    llamada::Escucha escucha(ruta, [&](std::string token, llamada::Escucha::Responder responder) {
      responder(Presencia::ventanaDetras);
      responder(Presencia::icono);  // only the first answer counts
      oido.oir(std::move(token), nullptr, false);
    });
    ASSERT_TRUE(escucha.escuchando());
    EXPECT_EQ(llamada::llamar(ruta, "wayland-1:abc_123.X"), Presencia::ventanaDetras);
    EXPECT_EQ(llamada::llamar(ruta, ""), Presencia::ventanaDetras);
    ASSERT_TRUE(oido.esperar(2));
  }
  EXPECT_EQ(oido.tokens, (std::vector<std::string>{"wayland-1:abc_123.X", ""}));
  // Once the listener is gone, a call finds nobody and returns at once.
  EXPECT_FALSE(std::filesystem::exists(ruta));
  EXPECT_EQ(llamada::llamar(ruta, "x"), std::nullopt);
  EXPECT_EQ(llamada::llamar(carpeta.ruta() / "no-existe" / "x.llamada", "x"), std::nullopt);
}

TEST_F(Llamada, UnTokenQueNoEsTextoImprimibleLlegaVacio) {
  Oido oido;
  llamada::Escucha escucha(ruta, [&](std::string token, llamada::Escucha::Responder responder) {
    oido.oir(std::move(token), std::move(responder), false);
  });
  const std::vector<std::string> malos = {"con espacio", "salto\rde", std::string(1, '\0') + "nulo", "ñandú",
                                          std::string(llamada::largoMaximoToken + 1, 'a')};
  for (const std::string& token : malos) (void)llamada::llamar(ruta, token);
  (void)llamada::llamar(ruta, std::string(llamada::largoMaximoToken, 'a'));
  ASSERT_TRUE(oido.esperar(malos.size() + 1));
  for (std::size_t i = 0; i < malos.size(); ++i) EXPECT_EQ(oido.tokens[i], "") << i;
  EXPECT_EQ(oido.tokens.back(), std::string(llamada::largoMaximoToken, 'a'));
}

TEST_F(Llamada, UnaRespuestaDeOtroHiloLlegaUnaCallaCierraYUnaTardiaSeEspera) {
  Oido oido;
  llamada::Escucha escucha(ruta, [&](std::string token, llamada::Escucha::Responder responder) {
    // "guardar": keep the responder, answered later from another thread; otherwise drop it.
    const bool guardar = token.rfind("soltar", 0) != 0;
    oido.oir(std::move(token), std::move(responder), guardar);
  });
  // Answered later, from another thread, within the caller's limit.
  std::thread tardio([&] {
    ASSERT_TRUE(oido.esperar(1));
    std::lock_guard lock(oido.mutex);
    oido.guardados.front()(Presencia::ventanaAlFrente);
  });
  EXPECT_EQ(llamada::llamar(ruta, "guardar", 10s), Presencia::ventanaAlFrente);
  tardio.join();
  // Dropped without an answer: the caller hears the close at once, well before its limit.
  const auto antes = std::chrono::steady_clock::now();
  EXPECT_EQ(llamada::llamar(ruta, "soltar", 10s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 5s);
  // Kept and never answered: the caller's own limit ends the wait.
  EXPECT_EQ(llamada::llamar(ruta, "guardar", 20ms), std::nullopt);
}

TEST(LlamadaSinLugar, UnaRutaQueNoCabeEnUnaDireccionNoEscucha) {
  const archivos::Ruta larga = "/tmp/" + std::string(200, 'x');
  llamada::Escucha escucha(larga, [](std::string, llamada::Escucha::Responder) {});
  EXPECT_FALSE(escucha.escuchando());
  EXPECT_EQ(llamada::llamar(larga, ""), std::nullopt);
}

TEST(Presencia, CadaPalabraVaYVuelveYLoQueVeElUsuario) {
  for (const Presencia p : {Presencia::icono, Presencia::ventanaAlFrente, Presencia::ventanaDetras,
                            Presencia::sinPantalla}) {
    EXPECT_EQ(presenciaDe(palabra(p)), p);
  }
  EXPECT_EQ(presenciaDe(""), std::nullopt);
  EXPECT_EQ(presenciaDe("icono "), std::nullopt);
  struct Caso {
    bool bandeja, activa;
    Presencia esperada;
  };
  for (const Caso& c : {Caso{true, false, Presencia::icono}, Caso{true, true, Presencia::icono},
                        Caso{false, true, Presencia::ventanaAlFrente}, Caso{false, false, Presencia::ventanaDetras}}) {
    EXPECT_EQ(presenciaTras(c.bandeja, c.activa), c.esperada) << c.bandeja << c.activa;
  }
}

}  // namespace
}  // namespace rq
