// The single-instance lock. flock locks belong to open files, so two locks in one process
// contend exactly as two processes do.
#include "app/candado.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "hogar_temporal.h"
#include "platform/error.h"

namespace rq {
namespace {

constexpr const char* kId = "com.tarsen.rivivu-quibel";

// The Linux places: $XDG_RUNTIME_DIR, then the program's own folder in $XDG_STATE_HOME. Unset
// when empty.
plataforma::Situacion lugares(const std::filesystem::path& ejecucion, const std::filesystem::path& estado) {
  std::map<std::string, std::string> entorno;
  if (!ejecucion.empty()) entorno["XDG_RUNTIME_DIR"] = ejecucion;
  if (!estado.empty()) entorno["XDG_STATE_HOME"] = estado;
  return {.casa = "/nadie",
          .ejecutable = std::nullopt,
          .variables = [entorno](const char* nombre) -> std::optional<std::string> {
            const auto v = entorno.find(nombre);
            return v == entorno.end() ? std::nullopt : std::optional<std::string>(v->second);
          },
          .usuario = static_cast<unsigned>(::geteuid()),
          .temporalPropio = std::nullopt};
}

CandadoInstancia candado(const std::filesystem::path& ejecucion, const std::filesystem::path& estado) {
  return CandadoInstancia(lugares(ejecucion, estado), plataforma::linuxXdg("/usr/"));
}

class Candado : public ::testing::Test {
 protected:
  prueba::HogarTemporal hogar;
  const std::filesystem::path run = hogar.raiz() / "run";
  // The state folder; the program's own folder in it is made on first need.
  const std::filesystem::path tmp = hogar.raiz() / "estado";
  const std::filesystem::path propia = tmp / "rivivu-quibel";
  const std::string enTmp = "rivivu-quibel/com.tarsen.rivivu-quibel.lock";
};

TEST_F(Candado, ElPrimeroCorreSoloElSegundoVeDos) {
  {
    CandadoInstancia primero = candado(run, tmp);
    EXPECT_EQ(primero.instancias(kId), 1u);
    EXPECT_EQ(primero.instancias(kId), 1u);  // asking again: still just us
    EXPECT_TRUE(std::filesystem::exists(run / "com.tarsen.rivivu-quibel.lock"));

    CandadoInstancia segundo = candado(run, tmp);
    EXPECT_EQ(segundo.instancias(kId), 2u);
    EXPECT_EQ(segundo.instancias("com.otra.app"), 1u);  // another identifier is another lock
  }
  // The first one is gone: its lock with it, although the file stays.
  CandadoInstancia tercero = candado(run, tmp);
  EXPECT_EQ(tercero.instancias(kId), 1u);
  EXPECT_FALSE(std::filesystem::exists(tmp / enTmp));  // the runtime folder was enough
}

TEST_F(Candado, SinIdentificadorNadaCoincide) {
  CandadoInstancia c = candado(run, tmp);
  EXPECT_EQ(c.instancias(""), 0u);
}

TEST_F(Candado, ElIdentificadorNoSaleDeLaCarpeta) {
  CandadoInstancia c = candado(run, tmp);
  EXPECT_EQ(c.instancias("../fuera"), 1u);
  EXPECT_FALSE(std::filesystem::exists(hogar.raiz() / "fuera.lock"));
  EXPECT_TRUE(std::filesystem::exists(run / ".._fuera.lock"));
}

// A runtime folder that is set but cannot take the file, or that others can write, does not
// switch the check off: the instances meet in the program's own folder instead, made private.
// Each way fails for root too.
TEST_F(Candado, UnaCarpetaDeEjecucionInservibleCaeEnLaPropia) {
  const auto compartida = hogar.raiz() / "compartida";
  std::filesystem::create_directories(compartida);
  std::filesystem::permissions(compartida, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const auto enlace = hogar.raiz() / "enlace";
  std::filesystem::create_directory_symlink(run, enlace);
  const auto archivo = hogar.raiz() / "un-archivo";
  { std::FILE* f = std::fopen(archivo.c_str(), "w"); std::fclose(f); }
  const struct {
    const char* caso;
    std::filesystem::path ejecucion;
  } filas[] = {
      {"no existe", hogar.raiz() / "no-existe"},
      {"es un archivo", archivo},
      {"bajo un archivo", archivo / "run"},
      {"nadie puede crear archivos ahí, ni root", "/proc/self"},
      {"sin la variable", ""},
      {"todos pueden escribir en ella, como en /tmp", compartida},
      {"es un enlace", enlace},
  };
  for (const auto& fila : filas) {
    SCOPED_TRACE(fila.caso);
    std::filesystem::remove(tmp / enTmp);
    CandadoInstancia primero = candado(fila.ejecucion, tmp);
    EXPECT_EQ(primero.instancias(kId), 1u);
    EXPECT_TRUE(std::filesystem::exists(tmp / enTmp));
    CandadoInstancia segundo = candado(fila.ejecucion, tmp);
    EXPECT_EQ(segundo.instancias(kId), 2u);
    EXPECT_TRUE(std::filesystem::is_empty(compartida));
    struct stat datos {};
    ASSERT_EQ(::lstat(propia.c_str(), &datos), 0);
    EXPECT_EQ(datos.st_mode & 07777, 0700u);
  }
  // A planted link at the program's own folder is no place either.
  std::filesystem::remove_all(propia);
  std::filesystem::create_directory_symlink(compartida, propia);
  EXPECT_THROW(candado(hogar.raiz() / "no-existe", tmp).instancias(kId), Error);
  EXPECT_TRUE(std::filesystem::is_empty(compartida));
}

TEST_F(Candado, SinNingunLugarLoDiceEnVezDeContarUno) {
  const auto archivo = hogar.raiz() / "un-archivo";
  { std::FILE* f = std::fopen(archivo.c_str(), "w"); std::fclose(f); }
  CandadoInstancia c = candado(hogar.raiz() / "no-existe", archivo);
  try {
    c.instancias(kId);
    ADD_FAILURE() << "no lock, and no error";
  } catch (const Error& error) {
    const std::string texto = error.what();
    EXPECT_NE(texto.find((hogar.raiz() / "no-existe").string() + ": "), std::string::npos) << texto;
    EXPECT_NE(texto.find((archivo / "rivivu-quibel").string() + ": "), std::string::npos) << texto;
  }
}

TEST_F(Candado, UnEnlacePlantadoNoSeSigue) {
  // A planted link in a shared folder is not followed: the next place is used.
  std::filesystem::create_symlink(hogar.raiz() / "destino", run / "com.tarsen.rivivu-quibel.lock");
  CandadoInstancia c = candado(run, tmp);
  EXPECT_EQ(c.instancias(kId), 1u);
  EXPECT_FALSE(std::filesystem::exists(hogar.raiz() / "destino"));
  EXPECT_TRUE(std::filesystem::exists(tmp / enTmp));
}

// In a shared temporary folder another user may create the file and hold its lock: that must not
// count as a running agent of ours, nor keep ours from starting. Changing a file's owner needs root.
TEST_F(Candado, UnCandadoDeOtroUsuarioNoCuenta) {
  if (::geteuid() != 0) GTEST_SKIP() << "hace falta root para dar el archivo a otro usuario";
  CandadoInstancia ajeno = candado(run, tmp);
  ASSERT_EQ(ajeno.instancias(kId), 1u);  // holds the lock from here on
  const auto archivo = run / "com.tarsen.rivivu-quibel.lock";
  ASSERT_EQ(::chown(archivo.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(archivo.c_str(), 0666), 0);
  CandadoInstancia propio = candado(run, tmp);
  EXPECT_EQ(propio.instancias(kId), 1u);
  EXPECT_TRUE(std::filesystem::exists(tmp / enTmp));
}

}  // namespace
}  // namespace rq
