#include "platform/archivos.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "carpeta_temporal.h"
#include "platform/aplicacion.h"
#include "platform/configuracion.h"
#include "platform/error.h"

// Fault injection for this test program: while set, fsync fails as on a disk that gives up.
// Otherwise it is the real call.
std::atomic<bool> fsyncFalla{false};

// While set, the process dies at that step of a write, as it would in a crash.
enum class Muerte { nunca, alSincronizar, alRenombrar };
std::atomic<Muerte> morirEn{Muerte::nunca};
constexpr int codigoDeMuerte = 7;

extern "C" int fsync(int fd) {
  if (morirEn == Muerte::alSincronizar) ::_exit(codigoDeMuerte);
  if (fsyncFalla) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int renameat(int desde, const char* viejo, int hacia, const char* nuevo) {
  if (morirEn == Muerte::alRenombrar) ::_exit(codigoDeMuerte);
  return static_cast<int>(::syscall(SYS_renameat2, desde, viejo, hacia, nuevo, 0));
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

std::set<std::string> nombresEn(const fs::path& carpeta) {
  std::set<std::string> nombres;
  for (const auto& entrada : fs::directory_iterator(carpeta)) nombres.insert(entrada.path().filename().string());
  return nombres;
}

void envejecer(const fs::path& ruta) {
  fs::last_write_time(ruta, fs::file_time_type::clock::now() - std::chrono::minutes(11));
}

// A write cut short by a crash: while the file is being written it has no name, so nothing stays;
// a crash just before the rename leaves one temporary file, which a later write removes once it
// is old enough not to be another write still under way.
TEST_F(Archivos, AWriteCutShortByACrashLeavesNoLitter) {
  // The child is forked, so it writes in this test's folder (a re-executed one would make its own).
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path ruta = carpeta_ / "RivivuQuibel.log";
  archivos::escribirAtomico(ruta, "viejo\n");

  EXPECT_EXIT(
      {
        morirEn = Muerte::alSincronizar;
        archivos::escribirAtomico(ruta, "nuevo\n");
      },
      testing::ExitedWithCode(codigoDeMuerte), "");
  EXPECT_EQ(nombresEn(carpeta_), std::set<std::string>{"RivivuQuibel.log"});
  EXPECT_EQ(archivos::leerUtf8(ruta), "viejo\n");

  EXPECT_EXIT(
      {
        morirEn = Muerte::alRenombrar;
        archivos::escribirAtomico(ruta, "nuevo\n");
      },
      testing::ExitedWithCode(codigoDeMuerte), "");
  std::set<std::string> nombres = nombresEn(carpeta_);
  ASSERT_EQ(nombres.size(), 2u);
  nombres.erase("RivivuQuibel.log");
  const fs::path resto = carpeta_ / *nombres.begin();
  EXPECT_TRUE(resto.filename().string().starts_with(".RivivuQuibel.log.")) << resto;
  EXPECT_EQ(archivos::leerUtf8(ruta), "viejo\n");

  archivos::escribirAtomico(ruta, "otro\n");
  EXPECT_TRUE(fs::exists(resto)) << "a fresh temporary file may be a write under way";
  envejecer(resto);
  archivos::escribirAtomico(ruta, "ultimo\n");
  EXPECT_EQ(nombresEn(carpeta_), std::set<std::string>{"RivivuQuibel.log"});
  EXPECT_EQ(archivos::leerUtf8(ruta), "ultimo\n");
}

// Only our own temporary files for the file being written, by their exact name, and only old ones
// are removed; everything else in the folder stays.
TEST_F(Archivos, OnlyOurOwnOldTemporaryFilesAreRemoved) {
  const fs::path ruta = carpeta_ / "RivivuQuibel.log";
  struct Caso {
    std::string nombre;
    bool viejo;
    enum { archivo, carpeta, enlace } tipo;
    bool borrado;
  };
  const std::vector<Caso> casos{
      {".RivivuQuibel.log.1234567890.tmp", true, Caso::archivo, true},
      {".RivivuQuibel.log.42.tmp", false, Caso::archivo, false},
      {".RivivuQuibel.log.12a4.tmp", true, Caso::archivo, false},
      {".RivivuQuibel.log..tmp", true, Caso::archivo, false},
      {".RivivuQuibel.log.55.tmp.bak", true, Caso::archivo, false},
      {"RivivuQuibel.log.55.tmp", true, Caso::archivo, false},
      {".otro.log.55.tmp", true, Caso::archivo, false},
      {".RivivuQuibel.log.77.tmp", true, Caso::carpeta, false},
      {".RivivuQuibel.log.88.tmp", true, Caso::enlace, false},
      {"ajeno", true, Caso::archivo, false},
  };
  for (const Caso& c : casos) {
    const fs::path p = carpeta_ / c.nombre;
    if (c.tipo == Caso::carpeta) {
      fs::create_directory(p);
    } else if (c.tipo == Caso::enlace) {
      fs::create_symlink(carpeta_ / "ajeno", p);
    } else {
      archivos::escribirPlano(p, "resto");
    }
    if (c.viejo && c.tipo != Caso::enlace) envejecer(p);
  }
  envejecer(carpeta_ / "ajeno");  // what the link points at is old too
  archivos::escribirAtomico(ruta, "nuevo\n");
  for (const Caso& c : casos) {
    EXPECT_EQ(fs::exists(fs::symlink_status(carpeta_ / c.nombre)), !c.borrado) << c.nombre;
  }
  EXPECT_EQ(archivos::leerUtf8(ruta), "nuevo\n");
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
