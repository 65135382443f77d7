#include "log/registro.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "carpeta_temporal.h"
#include "platform/archivos.h"
#include "simulacion/reloj_virtual.h"

namespace rq {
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
  log.esperarEscrituras();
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
  log.esperarEscrituras();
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

TEST_F(Registro, AFileThatIsNotUtf8IsReplacedByTheNewLine) {
  archivos::escribirPlano(archivo_, "basura \xFF\xFE\n");
  Bitacora log(archivo_, reloj_);
  log.anotar("se desconectó el medidor");
  log.esperarEscrituras();
  EXPECT_EQ(lineas(archivo_), (std::vector<std::string>{"2026-03-02T12:00:00Z  se desconectó el medidor"}));
}

TEST_F(Registro, ALineThatCannotBeWrittenIsLostAndTheNextOneTriesAgain) {
  const fs::path sinCarpeta = carpeta_ / "Logs" / "RivivuQuibel.log";
  Bitacora log(sinCarpeta, reloj_);
  log.anotar("perdida");
  log.esperarEscrituras();
  EXPECT_FALSE(archivos::existe(sinCarpeta));
  fs::create_directories(sinCarpeta.parent_path());
  log.anotar("escrita");
  log.esperarEscrituras();
  EXPECT_EQ(lineas(sinCarpeta), (std::vector<std::string>{"2026-03-02T12:00:00Z  escrita"}));
}

TEST_F(Registro, CallsFromOneThreadKeepTheirOrder) {
  Bitacora log(archivo_, reloj_);
  for (int i = 0; i < 300; ++i) {
    log.anotar("linea " + std::to_string(i));
    if (i == 150) reloj_.avanzar(1);
  }
  log.esperarEscrituras();
  const auto vistas = lineas(archivo_);
  ASSERT_EQ(vistas.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(vistas[i], std::string(i <= 150 ? "2026-03-02T12:00:00Z" : "2026-03-02T12:00:01Z") + "  linea " +
                             std::to_string(i));
  }
}

// The log file's work is stuck (a FIFO without a writer blocks the read of the first line), yet
// every call returns at once; once the file work goes on, every line is there, in order.
TEST_F(Registro, TheCallerNeverWaitsForTheFile) {
  ASSERT_EQ(::mkfifo(archivo_.c_str(), 0600), 0);
  Bitacora log(archivo_, reloj_);
  auto llamadas = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) log.anotar("linea " + std::to_string(i));
  });
  const bool volvieron = llamadas.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(volvieron) << "anotar waited for the file";
  // Let the stuck read go on: it finds an empty file, and the first write replaces the FIFO.
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int escritor = -1;
  while ((escritor = ::open(archivo_.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && std::chrono::steady_clock::now() < limite) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(escritor, 0);
  ::close(escritor);
  llamadas.wait();
  log.esperarEscrituras();
  const auto vistas = lineas(archivo_);
  ASSERT_EQ(vistas.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(vistas[i], "2026-03-02T12:00:00Z  linea " + std::to_string(i));
}

TEST(RegistroUrl, LivesInTheXdgStateFolder) {
  EXPECT_EQ(rq::Registro::url(), archivos::carpetaEstado() / "rivivu-quibel" / "RivivuQuibel.log");
}

}  // namespace
}  // namespace rq
