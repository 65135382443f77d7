// The login start file: where it lives, writing and removing it, and how the executable's path is
// written into the autostart entry.
#include "app/inicio.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hogar_temporal.h"
#include "platform/error.h"

namespace rq {
namespace {

using prueba::HogarTemporal;
using prueba::leerTodo;

// The Exec line of the entry written for `ejecutable`.
std::string execDe(const std::string& ejecutable) {
  const std::string entrada = Inicio::entradaAutostart(ejecutable);
  const auto inicio = entrada.find("\nExec=");
  const auto fin = entrada.find('\n', inicio + 1);
  return entrada.substr(inicio + 6, fin - inicio - 6);
}

TEST(Inicio, LaEntradaVaEnLaCarpetaDeAutostart) {
  HogarTemporal hogar;
  EXPECT_EQ(Inicio::plist(), hogar.entrada());
  hogar.quitar("XDG_CONFIG_HOME");
  EXPECT_EQ(Inicio::plist(), hogar.casa() / ".config" / "autostart" / "com.tarsen.rivivu-quibel.desktop");
  EXPECT_EQ(Inicio::rutaLaunchd(), hogar.casa() / "Library" / "LaunchAgents" / "com.tarsen.rivivu-quibel.plist");
  EXPECT_STREQ(Inicio::etiqueta, "com.tarsen.rivivu-quibel");
}

TEST(Inicio, ActivarCreaLaCarpetaYDesactivarLaQuita) {
  HogarTemporal hogar;
  ASSERT_FALSE(std::filesystem::exists(hogar.autostart()));
  EXPECT_FALSE(Inicio::activo());

  Inicio::activar(std::string("/usr/bin/rivivu-quibel"));
  EXPECT_TRUE(Inicio::activo());
  EXPECT_EQ(leerTodo(hogar.entrada()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Rivivu Quibel\n"
            "Exec=env XPC_SERVICE_NAME=com.tarsen.rivivu-quibel \"/usr/bin/rivivu-quibel\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");

  // Writing again replaces the file: the entry names the path of the moment.
  Inicio::activar(std::string("/opt/otra/rivivu-quibel"));
  EXPECT_NE(leerTodo(hogar.entrada()).find("\"/opt/otra/rivivu-quibel\""), std::string::npos);

  Inicio::desactivar();
  EXPECT_FALSE(Inicio::activo());
  EXPECT_TRUE(std::filesystem::exists(hogar.autostart()));
  Inicio::desactivar();  // already gone: nothing happens, nothing is thrown
  EXPECT_FALSE(Inicio::activo());
}

TEST(Inicio, SinEjecutableNoEscribeNadaNiFalla) {
  HogarTemporal hogar;
  EXPECT_NO_THROW(Inicio::activar(std::nullopt));
  EXPECT_NO_THROW(Inicio::activar(std::string()));
  EXPECT_FALSE(Inicio::activo());
  EXPECT_FALSE(std::filesystem::exists(hogar.autostart()));
}

TEST(Inicio, ActivoMiraSoloSiAlgoExiste) {
  HogarTemporal hogar;
  std::filesystem::create_directories(hogar.entrada());  // even a folder of that name
  EXPECT_TRUE(Inicio::activo());
}

TEST(Inicio, LosFallosDeEscrituraSeLanzan) {
  HogarTemporal hogar;
  // The folder cannot be made: a file stands where it should be.
  std::filesystem::create_directories(hogar.casa() / ".config");
  { std::FILE* f = std::fopen((hogar.autostart()).c_str(), "w"); std::fclose(f); }
  EXPECT_THROW(Inicio::activar(std::string("/usr/bin/rivivu-quibel")), Error);
  EXPECT_FALSE(Inicio::activo());
}

TEST(Inicio, DesactivarTragaSusErrores) {
  HogarTemporal hogar;
  std::filesystem::create_directories(hogar.entrada() / "dentro");  // cannot be removed as a file
  EXPECT_NO_THROW(Inicio::desactivar());
  EXPECT_TRUE(Inicio::activo());
}

TEST(Inicio, ElExecCitaLaRutaComoPidenLasEntradasDeEscritorio) {
  const std::string prefijo = "env XPC_SERVICE_NAME=com.tarsen.rivivu-quibel ";
  const struct {
    const char* ruta;
    const char* citada;  // as it appears in the file
  } filas[] = {
      {"/usr/bin/rivivu-quibel", R"("/usr/bin/rivivu-quibel")"},
      {"/home/ana/Mis programas/rivivu-quibel", R"("/home/ana/Mis programas/rivivu-quibel")"},
      {"/home/ana/\"citas\"/rq", R"("/home/ana/\\"citas\\"/rq")"},
      {"/home/ana/$HOME/rq", R"("/home/ana/\\$HOME/rq")"},
      {"/home/ana/`id`/rq", R"("/home/ana/\\`id\\`/rq")"},
      // A literal backslash takes four in the file: one for the quoting, doubled by the value escape.
      {"/home/ana/a\\b/rq", R"("/home/ana/a\\\\b/rq")"},
      {"/home/ana/100%/%f/rq", R"("/home/ana/100%%/%%f/rq")"},
      {"/home/ana/año/medición/rq", R"("/home/ana/año/medición/rq")"},
      {"/home/ana/'simple'; rm -rf ~ &/rq", R"("/home/ana/'simple'; rm -rf ~ &/rq")"},
      {"/home/ana/dos\nlíneas\tcon tab/rq", R"("/home/ana/dos\nlíneas\tcon tab/rq")"},
      // env would take a path that holds '=' for a variable and run nothing: a shell runs it.
      {"/home/ana/a=b/rq", R"(sh -c "exec \\"\\$0\\"" "/home/ana/a=b/rq")"},
  };
  for (const auto& fila : filas) {
    EXPECT_EQ(execDe(fila.ruta), prefijo + fila.citada) << fila.ruta;
  }
}

TEST(Inicio, UnaRutaQueNoCabeEnLaEntradaSeRechaza) {
  HogarTemporal hogar;
  EXPECT_THROW(Inicio::entradaAutostart("/home/ana/\xFF\xFE/rq"), Error);
  EXPECT_THROW(Inicio::entradaAutostart(std::string("/home/ana/\x01/rq")), Error);
  EXPECT_THROW(Inicio::activar(std::string("/home/ana/\xC3/rq")), Error);
  EXPECT_FALSE(Inicio::activo());
}

TEST(Inicio, Trasladada) {
  EXPECT_TRUE(Inicio::trasladada("/private/var/folders/ab/AppTranslocation/1234/d/Rivivu Quibel.app"));
  EXPECT_TRUE(Inicio::trasladada("/Applications/AppTranslocation/"));
  EXPECT_TRUE(Inicio::trasladada("x/AppTranslocation/"));
  EXPECT_FALSE(Inicio::trasladada("/Applications/Rivivu Quibel.app"));
  EXPECT_FALSE(Inicio::trasladada("/private/AppTranslocation"));  // no closing slash
  EXPECT_FALSE(Inicio::trasladada("/private/apptranslocation/x"));
  EXPECT_FALSE(Inicio::trasladada(""));
  // The running program: a build tree is never a translocated copy.
  EXPECT_FALSE(Inicio::trasladada());
}

}  // namespace
}  // namespace rq
