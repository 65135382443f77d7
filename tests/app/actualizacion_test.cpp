// The upgrade in place: when it may re-execute, and the checker on a folder where a file is
// replaced as dpkg replaces it, driven by the virtual clock.
#include "app/actualizacion.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "carpeta_temporal.h"
#include "platform/bucle.h"
#include "simulacion/reloj_virtual.h"

namespace rq {
namespace {

using actualizacion::Paso;
using actualizacion::Situacion;

// All rows but the first start from listo and change at most two of its fields, so a wrong answer
// points at the field that caused it.
TEST(Actualizacion, CuandoPuedeReejecutar) {
  struct Caso {
    Situacion s;
    Paso paso;
  };
  const Situacion listo{.reemplazado = true, .instalado = true};
  // Works on a copy of listo, so a change made for one row can't reach the next.
  auto con = [&](auto cambio) {
    Situacion s = listo;
    cambio(s);
    return s;
  };
  // Two rows settle which condition wins. With fallido and instalado = false together the answer
  // is nada, not esperar: a failed file isn't waited for. With reemplazado = false, a guardada
  // reading gives nada too, since there is no replacement to hold back.
  const Caso casos[] = {
      {Situacion{}, Paso::nada},
      {con([](Situacion& s) { s.reemplazado = false; s.guardada = true; }), Paso::nada},
      {listo, Paso::reejecutar},
      {con([](Situacion& s) { s.instalado = false; }), Paso::esperar},  // the package still unpacking
      {con([](Situacion& s) { s.fallido = true; }), Paso::nada},        // that file would not start
      {con([](Situacion& s) { s.fallido = true; s.instalado = false; }), Paso::nada},
      {con([](Situacion& s) { s.leyendo = true; }), Paso::esperar},
      {con([](Situacion& s) { s.pedidos = true; }), Paso::esperar},
      {con([](Situacion& s) { s.guardada = true; }), Paso::esperar},
      {con([](Situacion& s) { s.conectado = true; }), Paso::esperar},
  };
  for (const Caso& c : casos) {
    // On failure the seven flags are printed in this order, which identifies the row.
    EXPECT_EQ(actualizacion::decidir(c.s), c.paso)
        << c.s.reemplazado << c.s.instalado << c.s.fallido << c.s.leyendo << c.s.pedidos << c.s.guardada << c.s.conectado;
  }
}

TEST(Actualizacion, MarcaSelloYLineas) {
  std::map<std::string, std::string> entorno;
  // Captures entorno by reference, so the assignments below are seen through the same function
  // object.
  const plataforma::Variables variables = [&](const char* n) -> std::optional<std::string> {
    if (auto it = entorno.find(n); it != entorno.end()) return it->second;
    return std::nullopt;
  };
  EXPECT_EQ(actualizacion::versionAnterior(variables), std::nullopt);
  entorno[actualizacion::marca] = "";
  EXPECT_EQ(actualizacion::versionAnterior(variables), std::nullopt);
  entorno[actualizacion::marca] = "1.0.0";
  EXPECT_EQ(actualizacion::versionAnterior(variables), "1.0.0");
  const std::string linea = actualizacion::lineaActualizada("1.0.0", "1.0.1");
  EXPECT_NE(linea.find("1.0.0"), std::string::npos);
  EXPECT_NE(linea.find("1.0.1"), std::string::npos);
  // The last folder, bin, gives way to lib, and the program's name becomes a folder there. The
  // fixture relies on this to get a stamp path inside its temporary folder.
  EXPECT_EQ(actualizacion::sello("/usr/bin/rivivu-quibel"), "/usr/lib/rivivu-quibel/actualizado");
}

// A folder laid out as the package installs it, with the running image kept under another name.
class Reemplazo : public ::testing::Test {
 protected:
  prueba::CarpetaTemporal carpeta{"rq-actualizacion"};
  // These paths are initialised in declaration order, each from the ones above it, so carpeta has
  // to stay first.
  std::filesystem::path bin = carpeta.ruta() / "usr" / "bin";
  std::filesystem::path ejecutable = bin / "rivivu-quibel";
  std::filesystem::path imagen = carpeta.ruta() / "imagen";
  std::filesystem::path sello = actualizacion::sello(ejecutable.string());
  RelojVirtual reloj;

  std::mutex mutex;
  std::condition_variable cambio;
  Rivivu::Resumen resumen{Rivivu::Estado::esperando, "", false, false};
  std::size_t pedidos = 0;
  bool callarLector = false;  // the reader keeps its answers until the test gives them
  std::vector<std::function<void(std::size_t)>> sinResponder;
  std::string respuestaPrueba;             // what the check of the new file says; empty: it answers
  std::vector<std::string> esperadas;      // the versions the checks were asked to find
  std::vector<std::string> llamadas;
  std::vector<std::string> lineas;
  // Last, so it goes first: its thread ends before anything a check touches.
  BucleEventos bucle{"prueba.vigias"};

  void SetUp() override {
    bucle.correrEnHilo();
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(sello.parent_path());
    std::ofstream(ejecutable) << "viejo";
    std::filesystem::create_hard_link(ejecutable, imagen);
    std::ofstream(sello) << "1.0.0\n";
    // Written by the previous install, long before any replacement.
    const timespec antes[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sello.c_str(), antes, 0), 0);
  }

  std::unique_ptr<actualizacion::Actualizador> crear() {
    return actualizacion::Actualizador::crear({
        .ejecutable = ejecutable.string(),
        .imagen = imagen,
        .sello = sello,
        .resumen = [this] { std::lock_guard l(mutex); return resumen; },
        .pedidos =
            [this](std::function<void(std::size_t)> respuesta) {
              std::size_t n;
              {
                std::lock_guard l(mutex);
                if (callarLector) {
                  sinResponder.push_back(std::move(respuesta));
                  return;
                }
                n = pedidos;
              }
              respuesta(n);
            },
        .anotar = [this](const std::string& t) { std::lock_guard l(mutex); lineas.push_back(t); },
        .reejecutar =
            [this](const std::string& ruta) {
              std::lock_guard l(mutex);
              llamadas.push_back(ruta);
              cambio.notify_all();
              return std::string("Exec format error");
            },
        .probar =
            [this](const std::string&, const std::string& esperada) {
              std::lock_guard l(mutex);
              esperadas.push_back(esperada);
              return respuestaPrueba;
            },
        .reloj = &reloj,
        .bucle = &bucle,
        .pausa = 1.0,
    });
  }

  // As dpkg does: the new file written beside the old one, then renamed over it.
  void reemplazar(const std::string& contenido) {
    // Staying in the same folder keeps the rename within one file system, and the temporary stream
    // closes at the end of its statement, so the contents are complete before the name changes.
    const auto nuevo = bin / "rivivu-quibel.dpkg-new";
    std::ofstream(nuevo) << contenido;
    std::filesystem::rename(nuevo, ejecutable);
  }
  // The postinst's rewrite of the stamp, a second later than anything so far.
  void sellar() {
    struct stat st{};
    ASSERT_EQ(::stat(ejecutable.c_str(), &st), 0);
    // Whole seconds plus one is later whatever the fraction: a change time of 500.7 gives a stamp
    // of 501.0.
    const timespec tiempos[2] = {{st.st_ctim.tv_sec + 1, 0}, {st.st_ctim.tv_sec + 1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sello.c_str(), tiempos, 0), 0);
  }
  // Takes the mutex itself, so calling it with the mutex held would deadlock.
  std::size_t cuantas() {
    std::lock_guard l(mutex);
    return llamadas.size();
  }
};

TEST_F(Reemplazo, EsperaAlPaqueteYAlReposoYNoReintentaElMismoArchivo) {
  auto actualizador = crear();
  actualizador->revisar();
  bucle.sync([] {});
  EXPECT_EQ(cuantas(), 0u) << "nothing replaced yet";

  reemplazar("nuevo");
  actualizador->revisar();
  bucle.sync([] {});
  reloj.avanzar(3.0);
  bucle.sync([] {});
  EXPECT_EQ(cuantas(), 0u) << "the stamp is older than the new file: the package is still unpacking";

  {
    std::lock_guard l(mutex);
    resumen.disponible = true;  // a reading waits for the page
    pedidos = 1;
  }
  sellar();  // the watcher starts a check for this too, at a moment of its own
  actualizador->revisar();
  bucle.sync([] {});
  reloj.avanzar(1.0);
  bucle.sync([] {});
  EXPECT_EQ(cuantas(), 0u) << "a reading and a page are waiting";
  {
    std::lock_guard l(mutex);
    resumen.disponible = false;
  }
  reloj.avanzar(1.0);
  bucle.sync([] {});
  EXPECT_EQ(cuantas(), 0u) << "a page is still waiting";
  {
    std::lock_guard l(mutex);
    pedidos = 0;
  }
  reloj.avanzar(1.0);
  bucle.sync([] {});
  ASSERT_EQ(cuantas(), 1u);
  {
    std::lock_guard l(mutex);
    EXPECT_EQ(llamadas[0], ejecutable.string());
    EXPECT_EQ(lineas, (std::vector<std::string>{actualizacion::lineaReinicio,
                                                  actualizacion::lineaFallo("Exec format error")}));
  }

  // The file that would not start is not tried again; the next one is.
  actualizador->revisar();
  reloj.avanzar(2.0);
  bucle.sync([] {});
  EXPECT_EQ(cuantas(), 1u);
  reemplazar("otro");
  sellar();
  actualizador->revisar();
  bucle.sync([] {});
  EXPECT_EQ(cuantas(), 2u);
}

// A new file that does not answer its version is never executed; the old agent says why, and
// the next install (the stamp rewritten) tries again.
TEST_F(Reemplazo, UnArchivoQueNoRespondeSuVersionNoSeEjecuta) {
  std::ofstream(sello) << "1.0.1\n";
  auto actualizador = crear();
  {
    std::lock_guard l(mutex);
    respuestaPrueba = "no respondió en 2000 ms";
  }
  reemplazar("nuevo");
  sellar();
  actualizador->revisar();
  bucle.sync([] {});
  reloj.avanzar(2.0);
  bucle.sync([] {});
  {
    std::lock_guard l(mutex);
    EXPECT_TRUE(llamadas.empty());
    EXPECT_EQ(esperadas, (std::vector<std::string>{"1.0.1"})) << "the stamp's version, once";
    EXPECT_EQ(lineas, (std::vector<std::string>{actualizacion::lineaNoResponde("no respondió en 2000 ms")}));
    respuestaPrueba.clear();
  }
  // The package installed again: its stamp rewritten later still.
  struct stat st{};
  ASSERT_EQ(::stat(sello.c_str(), &st), 0);
  const timespec despues[2] = {{st.st_mtim.tv_sec + 5, 0}, {st.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sello.c_str(), despues, 0), 0);
  actualizador->revisar();
  bucle.sync([] {});
  EXPECT_EQ(cuantas(), 1u);
}

// What the new file's answer to --version must be.
TEST(Actualizacion, ComprobarVersion) {
  struct Caso {
    const char* salida;
    const char* esperada;
    bool bien;
  };
  const Caso casos[] = {
      {"Rivivu Quibel 1.0.1\n", "1.0.1", true},
      {"Rivivu Quibel 1.0.1", "", true},
      {"Rivivu Quibel 1.0.0\n", "1.0.1", false},  // an older file than the package installed
      {"", "1.0.1", false},                        // a script that exits
      {"Rivivu Quibel \n", "", false},
      {"Otro programa 1.0.1\n", "1.0.1", false},
      {"Rivivu Quibel 1.0.1\nmás\n", "1.0.1", false},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(actualizacion::comprobarVersion(c.salida, c.esperada).empty(), c.bien) << c.salida;
  }
}

// The real check, on files a broken install could leave: each one is refused, with its reason.
TEST(Actualizacion, ProbarElArchivoNuevo) {
  prueba::CarpetaTemporal carpeta{"rq-probar"};
  struct Caso {
    const char* nombre;
    const char* contenido;
    const char* motivo;  // part of the reason; empty: it answers
  };
  const Caso casos[] = {
      {"bien", "#!/bin/sh\necho 'Rivivu Quibel 2.0.0'\n", ""},
      {"sale", "#!/bin/sh\nexit 0\n", "respondió «»"},
      {"falla", "#!/bin/sh\necho 'Rivivu Quibel 2.0.0'; exit 3\n", "código 3"},
      {"cortado", "\x7f" "ELF\x02\x01\x01", "no arranca"},
      {"muere", "#!/bin/sh\nkill -SEGV $$\n", "señal"},
      {"cuelga", "#!/bin/sh\nexec sleep 30\n", "no respondió en 2000 ms"},
  };
  for (const Caso& c : casos) {
    const auto ruta = carpeta.ruta() / c.nombre;
    std::ofstream(ruta) << c.contenido;
    std::filesystem::permissions(ruta, std::filesystem::perms::owner_all);
    const std::string motivo = actualizacion::probar(ruta.string(), "2.0.0");
    if (*c.motivo == '\0') {
      EXPECT_EQ(motivo, "") << c.nombre;
    } else {
      EXPECT_NE(motivo.find(c.motivo), std::string::npos) << c.nombre << ": " << motivo;
    }
  }
}

// The check shares its loop with every timer of the program: while the reader has not answered how
// many pages wait, the loop runs on, and the answer, from the reader's own thread, ends the check.
TEST_F(Reemplazo, MientrasElLectorNoRespondeElBucleSigue) {
  {
    std::lock_guard l(mutex);
    callarLector = true;
  }
  auto actualizador = crear();
  reemplazar("nuevo");
  sellar();
  actualizador->revisar();
  EXPECT_EQ(bucle.sync([] { return 1; }), 1);
  std::vector<std::function<void(std::size_t)>> respuestas;
  {
    std::lock_guard l(mutex);
    respuestas.swap(sinResponder);
  }
  ASSERT_FALSE(respuestas.empty());
  EXPECT_EQ(cuantas(), 0u);
  std::thread lector([&] {
    for (auto& respuesta : respuestas) respuesta(0);
  });
  lector.join();
  std::unique_lock l(mutex);
  EXPECT_TRUE(cambio.wait_for(l, std::chrono::seconds(10), [this] { return !llamadas.empty(); }));
  EXPECT_EQ(llamadas.size(), 1u) << "several checks under way for one file execute it once";
}

TEST_F(Reemplazo, ElVigiaDeLaCarpetaAvisaSinQueNadieRevise) {
  auto actualizador = crear();
  reemplazar("nuevo");
  sellar();
  // Locking after the changes loses nothing, as wait_for tests the condition before it sleeps and
  // releases the mutex while it waits. Being declared after actualizador, the lock is also
  // released before that object is destroyed. The ten seconds are real time, since the virtual
  // clock never moves here.
  std::unique_lock l(mutex);
  EXPECT_TRUE(cambio.wait_for(l, std::chrono::seconds(10), [this] { return !llamadas.empty(); }))
      << "the rename and the stamp in the watched folders start a check by themselves";
}

}  // namespace
}  // namespace rq
