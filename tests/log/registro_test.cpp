#include "log/registro.h"
#include "platform/plataforma.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "carpeta_temporal.h"
#include "otro_usuario.h"
#include "platform/archivos.h"
#include "platform/senal.h"
#include "simulacion/reloj_virtual.h"

// Fault injection for this test program, on every write to a file: while the disk "hangs", a
// write waits until the test lets it go, as on a disk that stops answering; a write told to fall
// short writes only half of what it is given, as on a disk that fills up. Otherwise it is the real
// call.
namespace {
std::mutex mutexDisco;
std::condition_variable cambioDisco;
bool discoColgado = false;
bool proximaCorta = false;

void colgarDisco(bool colgado) {
  {
    std::lock_guard lock(mutexDisco);
    discoColgado = colgado;
  }
  cambioDisco.notify_all();
}

void cortarProximaEscritura() {
  std::lock_guard lock(mutexDisco);
  proximaCorta = true;
}
}  // namespace

extern "C" ssize_t write(int fd, const void* datos, size_t largo) {
  bool corta = false;
  if (fd > 2) {
    std::unique_lock lock(mutexDisco);
    cambioDisco.wait(lock, [] { return !discoColgado; });
    corta = std::exchange(proximaCorta, false);
  }
  if (corta) largo = largo / 2;
  const auto escrito = static_cast<ssize_t>(::syscall(SYS_write, fd, datos, largo));
  if (corta && escrito >= 0) errno = ENOSPC;
  return escrito;
}

namespace rq {

// Waits until the lines handed over so far are written, on real time (the tests give the log a
// virtual clock that nobody moves); a log whose work is stuck fails the test after 10 s instead
// of hanging it.
struct PruebaBitacora {
  static void esperarEscrito(Bitacora& log) {
    auto escritas = std::make_shared<Senal>();
    log.cola_.async([escritas] { escritas->levantar(); });
    ASSERT_TRUE(escritas->esperarPor(std::chrono::seconds(10))) << "the log's writing queue is stuck";
  }
};

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lineas(const fs::path& ruta) {
  std::vector<std::string> salida;
  std::istringstream texto(archivos::leerUtf8(ruta).value_or(""));
  for (std::string linea; std::getline(texto, linea);) salida.push_back(linea);
  return salida;
}

class Registro : public testing::Test {
 protected:
  prueba::CarpetaTemporal temporal_{"rq-registro"};
  const fs::path carpeta_ = temporal_.ruta();
  const fs::path archivo_ = carpeta_ / "RivivuQuibel.log";
  RelojVirtual reloj_;
};

TEST_F(Registro, FirstLineCreatesTheFileWithTimeStampTwoSpacesAndText) {
  Bitacora log(archivo_, reloj_);
  log.anotar("inicio de Rivivu Quibel 1.0.0");
  PruebaBitacora::esperarEscrito(log);
  EXPECT_EQ(archivos::leerUtf8(archivo_), "2026-03-02T12:00:00Z  inicio de Rivivu Quibel 1.0.0\n");
}

struct CasoCorte {
  int antes;         // well-formed lines already in the file
  const char* texto; // the new entry
  std::size_t despues;
  const char* primera;  // the first line kept
};

class Corte : public Registro, public testing::WithParamInterface<CasoCorte> {};

// The file is cut to its newest 499 lines at the moment it would reach 600 lines.
TEST_P(Corte, KeepsTheNewestLinesWhenTheFileWouldReach600) {
  const CasoCorte caso = GetParam();
  std::string previo;
  for (int i = 1; i <= caso.antes; ++i) previo += "viejo " + std::to_string(i) + "\n";
  archivos::escribirPlano(archivo_, previo);
  Bitacora log(archivo_, reloj_);
  log.anotar(caso.texto);
  PruebaBitacora::esperarEscrito(log);
  const auto vistas = lineas(archivo_);
  ASSERT_EQ(vistas.size(), caso.despues);
  EXPECT_EQ(vistas.front(), caso.primera);
  EXPECT_EQ(archivos::leerUtf8(archivo_)->back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Casos, Corte,
                         testing::Values(CasoCorte{598, "nuevo", 599, "viejo 1"},
                                         CasoCorte{599, "nuevo", 499, "viejo 102"},
                                         CasoCorte{600, "nuevo", 499, "viejo 103"},
                                         // A text with line feeds makes several lines, each counted.
                                         CasoCorte{597, "a\nb\nc", 499, "viejo 102"}));

// The byte bound, with a small one: whole lines only, the newest that fit; a text that could
// never fit is dropped; only the file's end is read (a bad start far back does not matter).
TEST_F(Registro, KeepsOnlyTheNewestWholeLinesWithinItsByteBound) {
  constexpr std::size_t limite = 100;
  const std::string nueva = "2026-03-02T12:00:00Z  nuevo\n";  // 28 bytes
  std::string muchas;
  for (int i = 10; i < 40; ++i) muchas += "viejo " + std::to_string(i) + "\n";  // 9 bytes each
  const struct {
    const char* caso;
    std::string antes;
    std::string texto;
    std::string despues;
  } filas[] = {
      {"muchas líneas cortas", muchas, "nuevo", muchas.substr(muchas.size() - 72) + nueva},
      {"una sola línea enorme", std::string(10 * limite, 'x') + "\n", "nuevo", nueva},
      {"una línea enorme sin fin de línea", std::string(10 * limite, 'x'), "nuevo", nueva},
      {"un principio que no es UTF-8, lejos del final", "basura \xFF\xFE\n" + muchas, "nuevo",
       muchas.substr(muchas.size() - 72) + nueva},
      {"un texto más largo que el límite se descarta", "viejo 1\n", std::string(limite, 'y'), "viejo 1\n"},
      {"justo en el límite", std::string(71, 'z') + "\n", "nuevo", std::string(71, 'z') + "\n" + nueva},
  };
  for (const auto& fila : filas) {
    SCOPED_TRACE(fila.caso);
    archivos::escribirPlano(archivo_, fila.antes);
    Bitacora log(archivo_, reloj_, limite);
    log.anotar(fila.texto);
    PruebaBitacora::esperarEscrito(log);
    EXPECT_EQ(archivos::leerUtf8(archivo_), fila.despues);
  }
}

TEST_F(Registro, AFileThatIsNotUtf8IsReplacedByTheNewLine) {
  archivos::escribirPlano(archivo_, "basura \xFF\xFE\n");
  Bitacora log(archivo_, reloj_);
  log.anotar("se desconectó el medidor");
  PruebaBitacora::esperarEscrito(log);
  EXPECT_EQ(lineas(archivo_), (std::vector<std::string>{"2026-03-02T12:00:00Z  se desconectó el medidor"}));
}

TEST_F(Registro, ALineThatCannotBeWrittenIsLostAndTheNextOneTriesAgain) {
  const fs::path sinCarpeta = carpeta_ / "Logs" / "RivivuQuibel.log";
  Bitacora log(sinCarpeta, reloj_);
  log.anotar("perdida");
  PruebaBitacora::esperarEscrito(log);
  EXPECT_FALSE(archivos::existe(sinCarpeta));
  fs::create_directories(sinCarpeta.parent_path());
  log.anotar("escrita");
  PruebaBitacora::esperarEscrito(log);
  EXPECT_EQ(lineas(sinCarpeta), (std::vector<std::string>{"2026-03-02T12:00:00Z  escrita"}));
}

TEST_F(Registro, CallsFromOneThreadKeepTheirOrder) {
  Bitacora log(archivo_, reloj_);
  for (int i = 0; i < 300; ++i) {
    log.anotar("linea " + std::to_string(i));
    if (i == 150) reloj_.avanzar(1);
  }
  PruebaBitacora::esperarEscrito(log);
  const auto vistas = lineas(archivo_);
  ASSERT_EQ(vistas.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(vistas[i], std::string(i <= 150 ? "2026-03-02T12:00:00Z" : "2026-03-02T12:00:01Z") + "  linea " +
                             std::to_string(i));
  }
}

// Whatever stands at the log's place other than a regular file is neither read (a FIFO would
// block the open) nor replaced: calls return at once, the lines are dropped, nothing is left
// behind, and once a file can be written again the next line starts it afresh.
TEST_F(Registro, AnythingButARegularFileAtItsPlaceDropsTheLine) {
  struct Caso {
    const char* nombre;
    std::function<void(const fs::path&)> poner;
  };
  const std::vector<Caso> casos{
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"enlace a un FIFO",
       [this](const fs::path& p) {
         ASSERT_EQ(::mkfifo((carpeta_ / "tubo").c_str(), 0600), 0);
         fs::create_symlink(carpeta_ / "tubo", p);
       }},
      {"carpeta", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    caso.poner(archivo_);
    const auto tipo = fs::symlink_status(archivo_).type();
    Bitacora log(archivo_, reloj_);
    auto llamadas = std::async(std::launch::async, [&] {
      for (int i = 0; i < 50; ++i) log.anotar("linea " + std::to_string(i));
      PruebaBitacora::esperarEscrito(log);
    });
    ASSERT_EQ(llamadas.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the log's work got stuck";
    EXPECT_EQ(fs::symlink_status(archivo_).type(), tipo) << "what was there must stay";
    for (const auto& entrada : fs::directory_iterator(carpeta_)) {
      EXPECT_TRUE(entrada.path() == archivo_ || entrada.path() == carpeta_ / "tubo") << entrada.path();
    }
    fs::remove(archivo_);
    fs::remove(carpeta_ / "tubo");
    log.anotar("escrita");
    PruebaBitacora::esperarEscrito(log);
    EXPECT_EQ(lineas(archivo_), (std::vector<std::string>{"2026-03-02T12:00:00Z  escrita"}));
    fs::remove(archivo_);
  }
}

// A log reached through a symbolic link to a regular file is read through it as before.
TEST_F(Registro, ALinkToARegularFileIsReadThroughIt) {
  archivos::escribirPlano(carpeta_ / "real.log", "2026-03-01T00:00:00Z  anterior\n");
  fs::create_symlink(carpeta_ / "real.log", archivo_);
  Bitacora log(archivo_, reloj_);
  log.anotar("nueva");
  PruebaBitacora::esperarEscrito(log);
  EXPECT_EQ(lineas(archivo_),
            (std::vector<std::string>{"2026-03-01T00:00:00Z  anterior", "2026-03-02T12:00:00Z  nueva"}));
}

// The file only ever holds whole lines: a write that fell short (a full disk) is taken back, a
// last line left torn by an earlier crash is dropped rather than joined to the next line, and
// the next line lands after the last whole one.
TEST_F(Registro, OnlyWholeLinesEverStayInTheFile) {
  Bitacora log(archivo_, reloj_);
  log.anotar("uno");
  PruebaBitacora::esperarEscrito(log);
  cortarProximaEscritura();
  log.anotar("a medias");
  PruebaBitacora::esperarEscrito(log);
  EXPECT_EQ(archivos::leerUtf8(archivo_), "2026-03-02T12:00:00Z  uno\n");
  log.anotar("dos");
  PruebaBitacora::esperarEscrito(log);
  EXPECT_EQ(lineas(archivo_), (std::vector<std::string>{"2026-03-02T12:00:00Z  uno", "2026-03-02T12:00:00Z  dos"}));

  const std::string muchas = [] {
    std::string texto;
    for (int i = 1; i <= 599; ++i) texto += "viejo " + std::to_string(i) + "\n";
    return texto;
  }();
  const struct {
    const char* caso;
    std::string antes;
    std::vector<std::string> despues;
  } filas[] = {
      {"la última línea quedó cortada", "completa\n2026-03-02T11:59:59Z  cort", {"completa", "2026-03-02T12:00:00Z  tres"}},
      {"el archivo es solo una línea cortada", "2026-03-02T11:59:59Z  cort", {"2026-03-02T12:00:00Z  tres"}},
      {"cortada y con el corte por delante", muchas + "cort", {}},
  };
  for (const auto& fila : filas) {
    SCOPED_TRACE(fila.caso);
    archivos::escribirPlano(archivo_, fila.antes);
    log.anotar("tres");
    PruebaBitacora::esperarEscrito(log);
    const auto vistas = lineas(archivo_);
    if (fila.despues.empty()) {
      ASSERT_EQ(vistas.size(), 499u);
      EXPECT_EQ(vistas.front(), "viejo 102");
      EXPECT_EQ(vistas.back(), "2026-03-02T12:00:00Z  tres");
    } else {
      EXPECT_EQ(vistas, fila.despues);
    }
    EXPECT_EQ(archivos::leerUtf8(archivo_)->back(), '\n');
  }
}

// What another program does to the file between two lines (lines added, the file replaced) is
// seen: the cut still comes when the file would reach 600 lines.
TEST_F(Registro, ChangesByOthersBetweenLinesAreCountedForTheCut) {
  std::string previo;
  for (int i = 1; i <= 590; ++i) previo += "viejo " + std::to_string(i) + "\n";
  archivos::escribirPlano(archivo_, previo);
  Bitacora log(archivo_, reloj_);
  log.anotar("nuevo");  // 591 lines
  PruebaBitacora::esperarEscrito(log);
  {
    std::FILE* f = std::fopen(archivo_.c_str(), "a");
    for (int i = 0; i < 8; ++i) std::fputs("de otro\n", f);  // 599 lines
    std::fclose(f);
  }
  log.anotar("otro");
  PruebaBitacora::esperarEscrito(log);
  auto vistas = lineas(archivo_);
  ASSERT_EQ(vistas.size(), 499u);
  EXPECT_EQ(vistas.back(), "2026-03-02T12:00:00Z  otro");

  archivos::escribirAtomico(archivo_, previo);  // another file in its place, 590 lines
  for (int i = 0; i < 10; ++i) log.anotar("más");
  PruebaBitacora::esperarEscrito(log);
  vistas = lineas(archivo_);
  ASSERT_EQ(vistas.size(), 499u);
  EXPECT_EQ(vistas.front(), "viejo 102");
}

// The log's folder is written only when no other user can touch it: a link planted in its
// place, a folder others can write, or another user's folder gets nothing (not even a temporary
// file); the lines go to the stand-in, after one line saying why. A missing folder is made
// private when the log is asked to make it.
TEST_F(Registro, WritesOnlyIntoAFolderNoOtherUserCanTouch) {
  const fs::path ajena = carpeta_ / "ajena";
  fs::create_directories(ajena);
  ::chmod(ajena.c_str(), 0777);
  const fs::path propia = carpeta_ / "estado" / "rivivu-quibel";
  const struct {
    const char* caso;
    std::function<bool()> preparar;  // false: cannot be set up here (skipped)
    const char* motivo;
  } filas[] = {
      {"un enlace a otra carpeta",
       [&] {
         fs::create_directories(propia.parent_path());
         fs::create_directory_symlink(ajena, propia);
         return true;
       },
       "es un enlace"},
      {"todos pueden escribir en ella",
       [&] {
         fs::create_directories(propia);
         return ::chmod(propia.c_str(), 0777) == 0;
       },
       "otros usuarios pueden escribir en la carpeta"},
      {"es de otro usuario",
       [&] {
         fs::create_directories(propia);
         return ::geteuid() == 0 && ::chown(propia.c_str(), prueba::uidAjeno, prueba::uidAjeno) == 0;
       },
       "la carpeta es de otro usuario"},
  };
  for (const auto& fila : filas) {
    SCOPED_TRACE(fila.caso);
    fs::remove_all(propia);
    if (!fila.preparar()) continue;
    std::mutex mutex;
    std::vector<std::string> sustituto;
    {
      Bitacora log(propia / "RivivuQuibel.log", reloj_,
                   Bitacora::Opciones{Bitacora::bytes, true, [&](const std::string& texto) {
                                        std::lock_guard lock(mutex);
                                        sustituto.push_back(texto);
                                      }});
      log.anotar("uno");
      log.anotar("dos");
      PruebaBitacora::esperarEscrito(log);
    }
    EXPECT_TRUE(fs::is_empty(ajena));
    if (!fs::is_symlink(propia)) {
      EXPECT_TRUE(fs::is_empty(propia));
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(sustituto, (std::vector<std::string>{
                             "Rivivu Quibel: el registro no se escribe en " + propia.string() + " (" + fila.motivo +
                                 "); sus líneas van a la salida de errores\n",
                             "2026-03-02T12:00:00Z  uno\n", "2026-03-02T12:00:00Z  dos\n"}));
  }

  fs::remove_all(propia);
  Bitacora log(propia / "RivivuQuibel.log", reloj_, Bitacora::Opciones{Bitacora::bytes, true, {}});
  log.anotar("uno");
  PruebaBitacora::esperarEscrito(log);
  EXPECT_EQ(fs::status(propia).permissions(), fs::perms::owner_all);
  EXPECT_EQ(lineas(propia / "RivivuQuibel.log"), (std::vector<std::string>{"2026-03-02T12:00:00Z  uno"}));
}

// Once checked, the folder is held: a link put at its path afterwards (as another user could
// where the folder above is writable by all) receives nothing, the cut's temporary file
// included; the lines go on into the folder that was checked.
TEST_F(Registro, ALinkPutAtTheFolderAfterTheCheckReceivesNothing) {
  const fs::path ajena = carpeta_ / "ajena";
  fs::create_directories(ajena);
  const fs::path propia = carpeta_ / "propia";
  fs::create_directories(propia);
  ::chmod(propia.c_str(), 0700);
  std::string previo;
  for (int i = 1; i <= 598; ++i) previo += "viejo " + std::to_string(i) + "\n";
  archivos::escribirPlano(propia / "RivivuQuibel.log", previo);
  Bitacora log(propia / "RivivuQuibel.log", reloj_);
  log.anotar("antes");
  PruebaBitacora::esperarEscrito(log);
  fs::rename(propia, carpeta_ / "movida");
  fs::create_directory_symlink(ajena, propia);
  log.anotar("después");  // the 600th line: the file is cut
  PruebaBitacora::esperarEscrito(log);
  EXPECT_TRUE(fs::is_empty(ajena));
  const auto vistas = lineas(carpeta_ / "movida" / "RivivuQuibel.log");
  ASSERT_EQ(vistas.size(), 499u);
  EXPECT_EQ(vistas.back(), "2026-03-02T12:00:00Z  después");
}

// Quitting waits for the log's pending lines for a bounded time only: with the disk hanging in
// the middle of a write, the wait gives up when its time, on the log's clock, has run out.
TEST_F(Registro, WaitingForPendingLinesIsBoundedWhenTheDiskHangs) {
  Bitacora log(archivo_, reloj_);
  colgarDisco(true);
  log.anotar("en disco colgado");
  reloj_.autoAvance(true);  // the waiting thread moves the virtual clock itself
  EXPECT_FALSE(log.esperarEscrituras(2.0));
  EXPECT_DOUBLE_EQ(reloj_.transcurrido(), 2.0);
  reloj_.autoAvance(false);
  colgarDisco(false);
  EXPECT_TRUE(log.esperarEscrituras(2.0));
  EXPECT_EQ(lineas(archivo_), (std::vector<std::string>{"2026-03-02T12:00:00Z  en disco colgado"}));
}

TEST(RegistroUrl, LivesWhereThePlatformKeepsIt) {
  EXPECT_EQ(rq::Registro::url(), plataforma::rutaRegistro(plataforma::activa(), plataforma::actual()));
}

}  // namespace
}  // namespace rq
