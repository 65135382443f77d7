// The single-instance lock. flock locks belong to open files, so two locks in one process
// contend exactly as two processes do.
#include "app/candado.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "hogar_temporal.h"

namespace rq {
namespace {

TEST(Candado, ElPrimeroCorreSoloElSegundoVeDos) {
  prueba::HogarTemporal hogar;
  const auto carpeta = hogar.raiz() / "run";
  {
    CandadoInstancia primero(carpeta);
    EXPECT_EQ(primero.instancias("com.tarsen.rivivu-quibel"), 1u);
    EXPECT_EQ(primero.instancias("com.tarsen.rivivu-quibel"), 1u);  // asking again: still just us
    EXPECT_TRUE(std::filesystem::exists(carpeta / "com.tarsen.rivivu-quibel.lock"));

    CandadoInstancia segundo(carpeta);
    EXPECT_EQ(segundo.instancias("com.tarsen.rivivu-quibel"), 2u);
    EXPECT_EQ(segundo.instancias("com.otra.app"), 1u);  // another identifier is another lock
  }
  // The first one is gone: its lock with it, although the file stays.
  CandadoInstancia tercero(carpeta);
  EXPECT_EQ(tercero.instancias("com.tarsen.rivivu-quibel"), 1u);
}

TEST(Candado, SinIdentificadorNadaCoincide) {
  prueba::HogarTemporal hogar;
  CandadoInstancia candado(hogar.raiz() / "run");
  EXPECT_EQ(candado.instancias(""), 0u);
}

TEST(Candado, ElIdentificadorNoSaleDeLaCarpeta) {
  prueba::HogarTemporal hogar;
  CandadoInstancia candado(hogar.raiz() / "run");
  EXPECT_EQ(candado.instancias("../fuera"), 1u);
  EXPECT_FALSE(std::filesystem::exists(hogar.raiz() / "fuera.lock"));
  EXPECT_TRUE(std::filesystem::exists(hogar.raiz() / "run" / ".._fuera.lock"));
}

TEST(Candado, SiNoSePuedeProbarCuentaSoloEsteProceso) {
  prueba::HogarTemporal hogar;
  CandadoInstancia sinCarpeta(hogar.raiz() / "no-existe");
  EXPECT_EQ(sinCarpeta.instancias("com.tarsen.rivivu-quibel"), 1u);
  // A planted link in a shared folder is not followed.
  std::filesystem::create_symlink(hogar.raiz() / "destino", hogar.raiz() / "run" / "com.tarsen.rivivu-quibel.lock");
  CandadoInstancia conEnlace(hogar.raiz() / "run");
  EXPECT_EQ(conEnlace.instancias("com.tarsen.rivivu-quibel"), 1u);
  EXPECT_FALSE(std::filesystem::exists(hogar.raiz() / "destino"));
}

// In a shared temporary folder another user may create the file and hold its lock: that must not
// count as a running agent of ours. Changing a file's owner needs root.
TEST(Candado, UnCandadoDeOtroUsuarioNoCuenta) {
  if (::geteuid() != 0) GTEST_SKIP() << "hace falta root para dar el archivo a otro usuario";
  prueba::HogarTemporal hogar;
  const auto carpeta = hogar.raiz() / "run";
  CandadoInstancia ajeno(carpeta);
  ASSERT_EQ(ajeno.instancias("com.tarsen.rivivu-quibel"), 1u);  // holds the lock from here on
  const auto archivo = carpeta / "com.tarsen.rivivu-quibel.lock";
  ASSERT_EQ(::chown(archivo.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(archivo.c_str(), 0666), 0);
  CandadoInstancia propio(carpeta);
  EXPECT_EQ(propio.instancias("com.tarsen.rivivu-quibel"), 1u);
}

}  // namespace
}  // namespace rq
