// The login start file: where it lives, writing and removing it.
#include "app/inicio.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hogar_temporal.h"
#include "platform/error.h"

namespace rq {
namespace {

using prueba::HogarTemporal;
using prueba::leerTodo;

TEST(Inicio, LaEntradaVaEnLaCarpetaDeAutostart) {
  HogarTemporal hogar;
  EXPECT_EQ(Inicio::archivo(), hogar.entrada());
  hogar.quitar("XDG_CONFIG_HOME");
  EXPECT_EQ(Inicio::archivo(), hogar.casa() / ".config" / "autostart" / "com.tarsen.rivivu-quibel.desktop");
  EXPECT_EQ(Inicio::archivo(plataforma::macos()), hogar.agenteLaunchd());
  EXPECT_STREQ(Inicio::etiqueta, "com.tarsen.rivivu-quibel");
}

TEST(Inicio, ActivarCreaLaCarpetaYDesactivarLaQuita) {
  HogarTemporal hogar;
  ASSERT_FALSE(std::filesystem::exists(hogar.autostart()));
  EXPECT_FALSE(Inicio::activo());

  Inicio::activar(std::string("/usr/bin/rivivu-quibel"));
  EXPECT_TRUE(Inicio::activo());
  // The platform's content, byte for byte (what it holds is tested with the descriptions).
  EXPECT_EQ(leerTodo(hogar.entrada()), plataforma::contenidoInicio(plataforma::activa(), "/usr/bin/rivivu-quibel"));

  // Writing again replaces the file: the entry names the path of the moment.
  Inicio::activar(std::string("/opt/otra/rivivu-quibel"));
  EXPECT_NE(leerTodo(hogar.entrada()).find("\"/opt/otra/rivivu-quibel\""), std::string::npos);

  Inicio::desactivar();
  EXPECT_FALSE(Inicio::activo());
  EXPECT_TRUE(std::filesystem::exists(hogar.autostart()));
  Inicio::desactivar();  // already gone: nothing happens, nothing is thrown
  EXPECT_FALSE(Inicio::activo());

  // The launchd login agent the same way: Library/LaunchAgents is made when missing.
  const plataforma::Descripcion mac = plataforma::macos();
  ASSERT_FALSE(std::filesystem::exists(hogar.launchAgents()));
  Inicio::activar(std::string("/Applications/Rivivu Quibel.app/Contents/MacOS/Rivivu Quibel"), mac);
  EXPECT_TRUE(Inicio::activo(mac));
  EXPECT_TRUE(leerTodo(hogar.agenteLaunchd()).starts_with("<?xml"));
  EXPECT_FALSE(Inicio::activo());  // the other platform's file is another file
  Inicio::desactivar(mac);
  EXPECT_FALSE(Inicio::activo(mac));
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

TEST(Inicio, UnaRutaQueNoCabeEnLaEntradaSeRechaza) {
  HogarTemporal hogar;
  EXPECT_THROW(Inicio::activar(std::string("/home/ana/\xC3/rq")), Error);
  EXPECT_FALSE(Inicio::activo());
}

}  // namespace
}  // namespace rq
