// The two login files as their real readers see them: the launchd property list through Python's
// plistlib, and the autostart entry through GLib's launcher, which runs its Exec line for real.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/inicio.h"
#include "hogar_temporal.h"
#include "platform/configuracion.h"
#include "platform/plataforma.h"

namespace rq {
namespace {

using prueba::HogarTemporal;
using prueba::leerTodo;

// Single quotes for /bin/sh.
std::string shell(const std::string& texto) {
  std::string salida = "'";
  for (const char c : texto) {
    if (c == '\'') {
      salida += "'\\''";
    } else {
      salida += c;
    }
  }
  return salida + "'";
}

std::string correr(const std::string& orden) {
  std::string salida;
  if (FILE* tubo = ::popen(orden.c_str(), "r")) {
    char bloque[4096];
    std::size_t n;
    while ((n = std::fread(bloque, 1, sizeof bloque, tubo)) > 0) salida.append(bloque, n);
    ::pclose(tubo);
  }
  return salida;
}

void escribir(const std::filesystem::path& ruta, const std::string& contenido) {
  std::FILE* f = std::fopen(ruta.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(contenido.data(), 1, contenido.size(), f);
  std::fclose(f);
}

TEST(Lectores, PlistlibLeeLasCincoClaves) {
  HogarTemporal hogar;
  const std::string ejecutable = "/Applications/Rivivu & <Quibel> \"ñ\".app/Contents/MacOS/Rivivu Quibel";
  const std::string xml = plataforma::contenidoInicio(plataforma::macos(), ejecutable);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
  EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
  const auto ruta = hogar.raiz() / "agente.plist";
  escribir(ruta, xml);
  const std::string leido = correr(
      std::string(RQ_PYTHON) +
      " -c 'import json, plistlib, sys; d = plistlib.load(open(sys.argv[1], \"rb\"), fmt=plistlib.FMT_XML); "
      "print(json.dumps(d, sort_keys=True, ensure_ascii=False))' " +
      shell(ruta.string()));
  EXPECT_EQ(leido,
            "{\"KeepAlive\": false, \"Label\": \"com.tarsen.rivivu-quibel\", \"ProcessType\": \"Interactive\", "
            "\"ProgramArguments\": [\"/Applications/Rivivu & <Quibel> \\\"ñ\\\".app/Contents/MacOS/Rivivu Quibel\"], "
            "\"RunAtLoad\": true}\n");
}

// The macOS bundle's information, as the build generates it from its template.
TEST(Lectores, PlistlibLeeElInfoPlistDelPaquete) {
  const std::string leido = correr(
      std::string(RQ_PYTHON) +
      " -c 'import json, plistlib, sys; d = plistlib.load(open(sys.argv[1], \"rb\"), fmt=plistlib.FMT_XML); "
      "print(json.dumps(d, sort_keys=True, ensure_ascii=False))' " +
      shell(RQ_INFO_PLIST));
  EXPECT_EQ(leido, std::string("{\"CFBundleDevelopmentRegion\": \"es\", \"CFBundleDisplayName\": \"Rivivu Quibel\", "
                               "\"CFBundleExecutable\": \"Rivivu Quibel\", \"CFBundleIconFile\": \"RivivuQuibel\", "
                               "\"CFBundleIdentifier\": \"com.tarsen.rivivu-quibel\", "
                               "\"CFBundleInfoDictionaryVersion\": \"6.0\", \"CFBundleName\": \"Rivivu Quibel\", "
                               "\"CFBundlePackageType\": \"APPL\", \"CFBundleShortVersionString\": \"") +
                       configuracion::version + "\", \"CFBundleVersion\": \"" + configuracion::version +
                       "\", \"LSMinimumSystemVersion\": \"" + RQ_MACOS_MINIMO +
                       "\", \"LSUIElement\": true, \"NSHighResolutionCapable\": true, "
                       "\"NSHumanReadableCopyright\": \"© 2026 Tarsen\"}\n");
  // The icon it names is in the repository, for the bundle's Resources.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::string(RQ_ICONOS_MACOS) + "/RivivuQuibel.icns"));
}

TEST(Lectores, ElLanzadorDeGlibCorreElExecConLaMarcaYLaRutaIntactas) {
  if (std::string(RQ_GIO).empty()) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  // Every character that needs care in an Exec line, in the folder that holds the program, with
  // and without a '%' (which the launcher's look-up of the program sees doubled); and a folder
  // whose name holds '='.
  for (const char* nombre : {"Mis programas \"raros\" $HOME `id` 100% %f \\ ñandú; & (x)",
                             "Mis programas \"raros\" $HOME `id` \\ ñandú; & (x)", "opción=valor"}) {
    SCOPED_TRACE(nombre);
    HogarTemporal hogar;
    const auto carpeta = hogar.raiz() / nombre;
    std::filesystem::create_directories(carpeta);
    const auto programa = carpeta / "rivivu-quibel";
    const auto salida = hogar.raiz() / "salida";
    escribir(programa, "#!/bin/sh\nprintf '%s\\n%s\\n%s' \"$0\" \"$#\" \"$*\" > \"$RQ_SALIDA\"\n");
    ::chmod(programa.c_str(), 0755);

    Inicio::activar(programa.string());
    ASSERT_TRUE(Inicio::activo());
    correr("RQ_SALIDA=" + shell(salida.string()) + " " + RQ_GIO + " launch " + shell(Inicio::archivo().string()) +
           " 2>&1");

    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(salida) && std::chrono::steady_clock::now() < limite) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the script finish its line
    EXPECT_EQ(leerTodo(salida), programa.string() + "\n1\n--al-iniciar-sesion");
  }
}

}  // namespace
}  // namespace rq
