// A later start calling the running instance over its socket.
#include "app/llamada.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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

}  // namespace
}  // namespace rq
