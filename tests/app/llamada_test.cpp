// A later start calling the running instance over its socket.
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

#include "carpeta_temporal.h"

namespace rq {
namespace llamada {
// Whether the listener got its socket: asked here only, so the product header need not offer it.
struct PruebaEscucha {
  static bool escuchando(const Escucha& escucha) { return escucha.fd_ >= 0; }
};
}  // namespace llamada

namespace {

using namespace std::chrono_literals;
using llamada::PruebaEscucha;

struct Contador {
  std::mutex mutex;
  std::condition_variable cambio;
  int llamadas = 0;
  void sumar() {
    std::lock_guard lock(mutex);
    ++llamadas;
    cambio.notify_all();
  }
  bool esperar(int n) {
    std::unique_lock lock(mutex);
    return cambio.wait_for(lock, 10s, [&] { return llamadas >= n; });
  }
};

TEST(Llamada, CadaLlamadaLlegaUnaVezYUnArchivoViejoNoEstorba) {
  prueba::CarpetaTemporal carpeta;
  const archivos::Ruta ruta = carpeta.ruta() / "com.tarsen.rivivu-quibel.llamada";
  // Left behind by an instance that was killed.
  std::ofstream(ruta) << "viejo";
  Contador contador;
  {
    llamada::Escucha escucha(ruta, [&] { contador.sumar(); });
    ASSERT_TRUE(PruebaEscucha::escuchando(escucha));
    llamada::llamar(ruta);
    llamada::llamar(ruta);
    EXPECT_TRUE(contador.esperar(2));
  }
  EXPECT_EQ(contador.llamadas, 2);
  // Once the listener is gone, a call finds nobody and returns at once.
  EXPECT_FALSE(std::filesystem::exists(ruta));
  llamada::llamar(ruta);
  llamada::llamar(carpeta.ruta() / "no-existe" / "x.llamada");
}

TEST(Llamada, UnaRutaQueNoCabeEnUnaDireccionNoEscucha) {
  const archivos::Ruta larga = "/tmp/" + std::string(200, 'x');
  llamada::Escucha escucha(larga, [] {});
  EXPECT_FALSE(PruebaEscucha::escuchando(escucha));
  llamada::llamar(larga);
}

// Where the socket goes: beside the lock while the path fits in a socket's address, else in the
// program's own folder, else nowhere.
TEST(Llamada, ElLugarJuntoAlCandadoOEnLaCarpetaPropia) {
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
TEST(Llamada, SoloSeLlamaAUnSocketPropio) {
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
  llamada::llamar(ruta);
  EXPECT_EQ(llamadas(), 1);  // the listener itself is reached

  std::ofstream(carpeta.ruta() / "archivo.llamada") << "x";
  std::filesystem::create_symlink(ruta, carpeta.ruta() / "enlace.llamada");
  llamada::llamar(carpeta.ruta() / "archivo.llamada");
  llamada::llamar(carpeta.ruta() / "enlace.llamada");
  EXPECT_EQ(llamadas(), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(ruta.c_str(), 4242, 4242), 0);
    llamada::llamar(ruta);
    EXPECT_EQ(llamadas(), 0);
  }
  ::close(fd);
}

}  // namespace
}  // namespace rq
