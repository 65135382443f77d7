#include "platform/archivos.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "carpeta_temporal.h"
#include "platform/aplicacion.h"
#include "platform/configuracion.h"
#include "platform/error.h"

// Fault injection for this test program: while set, fsync fails as on a disk that gives up.
// Otherwise it is the real call.
std::atomic<bool> fsyncFalla{false};

extern "C" int fsync(int fd) {
  if (fsyncFalla) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace rq {
namespace {

namespace fs = std::filesystem;

std::ptrdiff_t descriptoresAbiertos() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

class Archivos : public testing::Test {
 protected:
  prueba::CarpetaTemporal temporal_{"rq-archivos"};
  const fs::path carpeta_ = temporal_.ruta();
};

TEST_F(Archivos, FoldersFilesAndTheirErrors) {
  const fs::path hondo = carpeta_ / "a" / "b" / "c";
  archivos::crearCarpetas(hondo);
  archivos::crearCarpetas(hondo);  // existing: no error
  EXPECT_TRUE(archivos::existe(hondo));
  archivos::escribirPlano(hondo / "f", "uno");
  EXPECT_THROW(archivos::crearCarpetas(hondo / "f" / "g"), Error);
  EXPECT_EQ(archivos::leerUtf8(hondo / "f"), "uno");
  archivos::eliminar(hondo / "f");
  EXPECT_FALSE(archivos::existe(hondo / "f"));
  EXPECT_THROW(archivos::eliminar(hondo / "f"), Error);
  EXPECT_FALSE(archivos::leerUtf8(hondo / "f").has_value());
  EXPECT_THROW(archivos::escribirAtomico(carpeta_ / "no" / "hay", "x"), Error);
  EXPECT_THROW(archivos::escribirPlano(carpeta_ / "no" / "hay", "x"), Error);
}

TEST_F(Archivos, ReadingRefusesInvalidUtf8) {
  archivos::escribirPlano(carpeta_ / "malo", "hola \xC3(");
  EXPECT_FALSE(archivos::leerUtf8(carpeta_ / "malo").has_value());
}

// A reader running alongside the writer only ever sees one whole version or the other.
TEST_F(Archivos, AtomicWriteLeavesTheOldOrTheNewFileNeverPartOfOne) {
  const fs::path ruta = carpeta_ / "log";
  const std::string a(200000, 'a'), b(300000, 'b');
  archivos::escribirAtomico(ruta, a);
  std::atomic<bool> fin{false};
  std::atomic<int> malas{0}, lecturas{0};
  std::thread lector([&] {
    while (!fin) {
      const auto leido = archivos::leerUtf8(ruta);
      if (!leido || (*leido != a && *leido != b)) ++malas;
      ++lecturas;
    }
  });
  for (int i = 0; i < 40; ++i) archivos::escribirAtomico(ruta, i % 2 ? a : b);
  fin = true;
  lector.join();
  EXPECT_EQ(malas.load(), 0);
  EXPECT_GT(lecturas.load(), 0);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(carpeta_), fs::directory_iterator()), 1);
}

// A write that cannot be flushed fails, keeps the old file, and leaves neither its temporary
// file nor an open descriptor behind.
TEST_F(Archivos, AtomicWriteThatCannotBeFlushedLeavesNothingBehind) {
  const fs::path ruta = carpeta_ / "log";
  archivos::escribirAtomico(ruta, "viejo\n");
  const std::ptrdiff_t antes = descriptoresAbiertos();
  fsyncFalla = true;
  for (int i = 0; i < 3; ++i) EXPECT_THROW(archivos::escribirAtomico(ruta, "nuevo\n"), Error);
  fsyncFalla = false;
  EXPECT_EQ(descriptoresAbiertos(), antes);
  EXPECT_EQ(archivos::leerUtf8(ruta), "viejo\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(carpeta_), fs::directory_iterator()), 1);
}

TEST(Aplicacion, KnowsItsVersionIdentifierAndExecutable) {
  const aplicacion::Informacion info = aplicacion::propia();
  EXPECT_EQ(info.versionCorta, std::string(configuracion::version));
  EXPECT_EQ(info.identificador, "com.tarsen.rivivu-quibel");
  ASSERT_TRUE(info.rutaEjecutable.has_value());
  EXPECT_EQ(fs::path(*info.rutaEjecutable), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(info.rutaBundle, fs::path(*info.rutaEjecutable).parent_path().string());
}

}  // namespace
}  // namespace rq
