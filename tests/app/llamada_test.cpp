// A later start calling the running instance over its socket: the token one way, one word back.
#include "app/llamada.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "carpeta_temporal.h"
#include "platform/bucle.h"

namespace rq {
namespace {

using namespace std::chrono_literals;
using llamada::Receptor;

// What the listener heard, and the responders it kept.
struct Oido {
  std::mutex mutex;
  std::condition_variable cambio;
  std::vector<std::string> tokens;
  std::vector<Receptor::Responder> guardados;
  void oir(std::string token, Receptor::Responder responder, bool guardar) {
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
  void SetUp() override { bucle.correrEnHilo(); }
  BucleEventos bucle{"prueba.llamadas"};
  prueba::CarpetaTemporal carpeta;
  archivos::Ruta ruta = carpeta.ruta() / "com.tarsen.rivivu-quibel.llamada";
};

TEST_F(Llamada, ElTokenLlegaYLaPalabraVuelveUnArchivoViejoNoEstorba) {
  // Left behind by an instance that was killed.
  std::ofstream(ruta) << "viejo";
  Oido oido;
  {
    const auto receptor = Receptor::crear(bucle, ruta, [&](std::string token, Receptor::Responder responder) {
      responder(Presencia::ventanaDetras);
      responder(Presencia::bandeja);  // only the first answer counts
      oido.oir(std::move(token), nullptr, false);
    });
    ASSERT_TRUE(receptor->escuchando());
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
  const auto receptor = Receptor::crear(bucle, ruta, [&](std::string token, Receptor::Responder responder) {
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
  const auto receptor = Receptor::crear(bucle, ruta, [&](std::string token, Receptor::Responder responder) {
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

// The listener shares its loop with every timer of the program: a caller that connects and says
// nothing holds up neither the loop nor the next caller, and after its second it is heard with no
// token.
TEST_F(Llamada, UnLlamanteCalladoNoDetieneAlSiguienteNiAlBucle) {
  Oido oido;
  const auto receptor = Receptor::crear(bucle, ruta, [&](std::string token, Receptor::Responder responder) {
    responder(Presencia::bandeja);
    oido.oir(std::move(token), nullptr, false);
  });
  const int callado = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  std::strncpy(dir.sun_path, ruta.c_str(), sizeof(dir.sun_path) - 1);
  ASSERT_EQ(::connect(callado, reinterpret_cast<const sockaddr*>(&dir), sizeof(dir)), 0);
  const auto antes = std::chrono::steady_clock::now();
  EXPECT_EQ(bucle.sync([] { return 7; }), 7);
  EXPECT_EQ(llamada::llamar(ruta, "segundo", 10s), Presencia::bandeja);
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 900ms) << "the silent caller held the listener up";
  ASSERT_TRUE(oido.esperar(2));
  EXPECT_EQ(oido.tokens, (std::vector<std::string>{"segundo", ""}));
  char palabra[32];
  EXPECT_GT(::recv(callado, palabra, sizeof palabra, 0), 0) << "it is answered all the same";
  ::close(callado);
}

// What a call lets escape is the loop's to report: the listener goes on hearing the next caller.
TEST_F(Llamada, UnaLlamadaQueFallaNoApagaAlReceptor) {
  std::mutex mutex;
  std::vector<std::string> fallos;
  instalarAvisoDeFallo([&](const std::string& linea) {
    std::lock_guard lock(mutex);
    fallos.push_back(linea);
  });
  const auto receptor = Receptor::crear(bucle, ruta, [](std::string token, Receptor::Responder responder) {
    if (token == "rompe") throw std::runtime_error("se rompió la llamada");
    responder(Presencia::bandeja);
  });
  EXPECT_EQ(llamada::llamar(ruta, "rompe", 10s), std::nullopt);
  EXPECT_EQ(llamada::llamar(ruta, "sigue", 10s), Presencia::bandeja);
  instalarAvisoDeFallo(nullptr);
  std::lock_guard lock(mutex);
  EXPECT_EQ(fallos, (std::vector<std::string>{"error no atendido en prueba.llamadas: se rompió la llamada"}));
}

TEST(LlamadaSinLugar, UnaRutaQueNoCabeEnUnaDireccionNoEscucha) {
  BucleEventos bucle("prueba.llamadas");
  const archivos::Ruta larga = "/tmp/" + std::string(200, 'x');
  const auto receptor = Receptor::crear(bucle, larga, [](std::string, Receptor::Responder) {});
  EXPECT_FALSE(receptor->escuchando());
  EXPECT_EQ(llamada::llamar(larga, ""), std::nullopt);
}

// Where the socket goes: beside the lock while the path fits in a socket's address, else in the
// program's own folder, else nowhere.
TEST(LlamadaLugar, ElLugarJuntoAlCandadoOEnLaCarpetaPropia) {
  const archivos::Ruta candado = "/run/user/1000/com.tarsen.rivivu-quibel.lock";
  const archivos::Ruta larga = "/run/" + std::string(120, 'x') + "/com.tarsen.rivivu-quibel.lock";
  const archivos::Ruta propia = "/home/ana/.local/state/rivivu-quibel";
  EXPECT_EQ(llamada::lugar(candado, propia), "/run/user/1000/com.tarsen.rivivu-quibel.llamada");
  EXPECT_EQ(llamada::lugar(larga, propia), propia / "com.tarsen.rivivu-quibel.llamada");
  EXPECT_EQ(llamada::lugar(larga, std::nullopt), std::nullopt);
  EXPECT_EQ(llamada::lugar(larga, "/" + std::string(120, 'y')), std::nullopt);
}

// A later start connects to nothing but a socket of its own user: not to a file, not through a
// link, not to another user's socket (which would learn who calls, and when).
TEST(LlamadaLugar, SoloSeLlamaAUnSocketPropio) {
  prueba::CarpetaTemporal carpeta;
  const archivos::Ruta ruta = carpeta.ruta() / "real.llamada";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  std::strcpy(dir.sun_path, ruta.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&dir), sizeof dir), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  const auto llamadas = [fd] {
    int n = 0;
    for (int cliente; (cliente = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(cliente);
    return n;
  };
  (void)llamada::llamar(ruta, "", 10ms);
  EXPECT_EQ(llamadas(), 1);  // the listener itself is reached

  std::ofstream(carpeta.ruta() / "archivo.llamada") << "x";
  std::filesystem::create_symlink(ruta, carpeta.ruta() / "enlace.llamada");
  EXPECT_EQ(llamada::llamar(carpeta.ruta() / "archivo.llamada", ""), std::nullopt);
  EXPECT_EQ(llamada::llamar(carpeta.ruta() / "enlace.llamada", ""), std::nullopt);
  EXPECT_EQ(llamadas(), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(ruta.c_str(), 4242, 4242), 0);
    EXPECT_EQ(llamada::llamar(ruta, ""), std::nullopt);
    EXPECT_EQ(llamadas(), 0);
  }
  ::close(fd);
}

TEST(Presencia, CadaPalabraVaYVuelveYLoQueVeElUsuario) {
  for (const Presencia p : {Presencia::bandeja, Presencia::ventanaAlFrente, Presencia::ventanaDetras,
                            Presencia::sinPantalla}) {
    EXPECT_EQ(presenciaDe(palabra(p)), p);
  }
  EXPECT_EQ(palabra(Presencia::desconocida), "");
  EXPECT_EQ(presenciaDe(""), std::nullopt);
  EXPECT_EQ(presenciaDe("icono "), std::nullopt);
  struct Caso {
    bool bandeja, activa;
    Presencia esperada;
  };
  for (const Caso& c : {Caso{true, false, Presencia::bandeja}, Caso{true, true, Presencia::bandeja},
                        Caso{false, true, Presencia::ventanaAlFrente}, Caso{false, false, Presencia::ventanaDetras}}) {
    EXPECT_EQ(presenciaTras(c.bandeja, c.activa), c.esperada) << c.bandeja << c.activa;
  }
}

}  // namespace
}  // namespace rq
