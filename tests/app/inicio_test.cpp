// The login start file: where it lives, writing and removing it.
#include "app/inicio.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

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

TEST(Inicio, SinEjecutableNoEscribeNadaYLoDice) {
  HogarTemporal hogar;
  for (const std::optional<std::string>& ejecutable : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const Inicio::Escritura escritura = Inicio::activar(ejecutable);
    EXPECT_FALSE(escritura);
    EXPECT_FALSE(escritura.motivo.empty());
  }
  EXPECT_FALSE(Inicio::activo());
  EXPECT_FALSE(std::filesystem::exists(hogar.autostart()));
}

TEST(Inicio, UnaEntradaVaciaOIlegibleCuentaComoAusenteYSeReescribe) {
  const struct {
    const char* caso;
    std::string contenido;  // what is at the entry's place; "/" makes a folder
  } filas[] = {
      {"vacía", ""},
      {"no es UTF-8", "[Desktop Entry]\nExec=\xff\n"},
      {"una carpeta", "/"},
  };
  for (const auto& fila : filas) {
    SCOPED_TRACE(fila.caso);
    HogarTemporal hogar;
    std::filesystem::create_directories(hogar.autostart());
    if (fila.contenido == "/") {
      std::filesystem::create_directories(hogar.entrada());
    } else {
      std::FILE* f = std::fopen(hogar.entrada().c_str(), "w");
      std::fwrite(fila.contenido.data(), 1, fila.contenido.size(), f);
      std::fclose(f);
    }
    EXPECT_FALSE(Inicio::activo());
    EXPECT_FALSE(Inicio::entrada().has_value());
    const Inicio::Escritura escritura = Inicio::activar(std::string("/usr/bin/rivivu-quibel"));
    if (fila.contenido == "/") {
      EXPECT_FALSE(escritura);  // a folder cannot be written over
      continue;
    }
    EXPECT_TRUE(escritura) << escritura.motivo;
    EXPECT_TRUE(Inicio::activo());
    EXPECT_EQ(Inicio::entrada(), plataforma::contenidoInicio(plataforma::activa(), "/usr/bin/rivivu-quibel"));
  }
}

TEST(Inicio, LosFallosDeEscrituraSeDicen) {
  HogarTemporal hogar;
  // The folder cannot be made: a file stands where it should be.
  std::filesystem::create_directories(hogar.casa() / ".config");
  { std::FILE* f = std::fopen((hogar.autostart()).c_str(), "w"); std::fclose(f); }
  const Inicio::Escritura escritura = Inicio::activar(std::string("/usr/bin/rivivu-quibel"));
  EXPECT_FALSE(escritura);
  EXPECT_NE(escritura.motivo.find(hogar.autostart().string()), std::string::npos) << escritura.motivo;
  EXPECT_FALSE(Inicio::activo());
}

// On a full file system the write fails whole: no empty entry is left, an empty one stays as it
// was (and counts as off), and once there is room again the empty one is written over. The file
// system is a small tmpfs of the test's own, in a mount namespace of this process only; without
// the privilege to make one the test is skipped.
TEST(Inicio, ConElDiscoLlenoNoQuedaUnaEntradaVaciaYLaVaciaSeReescribeDespues) {
  HogarTemporal hogar;
  const std::string casa = hogar.casa().string();
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", casa.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "no se puede montar un tmpfs: " << std::strerror(errno);
  }
  struct Desmontar {
    std::string ruta;
    ~Desmontar() { ::umount2(ruta.c_str(), MNT_DETACH); }
  } desmontar{casa};
  std::filesystem::create_directories(hogar.autostart());
  const std::filesystem::path relleno = hogar.casa() / "relleno";
  {
    const std::string bloque(4096, 'x');
    std::FILE* f = std::fopen(relleno.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    while (std::fwrite(bloque.data(), 1, bloque.size(), f) == bloque.size()) {
    }
    std::fclose(f);
  }
  const std::string ejecutable = "/usr/bin/rivivu-quibel";

  Inicio::Escritura escritura = Inicio::activar(ejecutable);
  EXPECT_FALSE(escritura);
  EXPECT_NE(escritura.motivo.find(std::strerror(ENOSPC)), std::string::npos) << escritura.motivo;
  EXPECT_TRUE(std::filesystem::is_empty(hogar.autostart()));  // neither the entry nor a temporary

  { std::FILE* f = std::fopen(hogar.entrada().c_str(), "w"); std::fclose(f); }  // what a cut-short write left
  EXPECT_FALSE(Inicio::activo());
  EXPECT_FALSE(Inicio::activar(ejecutable));
  EXPECT_EQ(std::filesystem::file_size(hogar.entrada()), 0u);

  std::filesystem::remove(relleno);
  escritura = Inicio::activar(ejecutable);
  EXPECT_TRUE(escritura) << escritura.motivo;
  EXPECT_TRUE(Inicio::activo());
  EXPECT_EQ(leerTodo(hogar.entrada()), plataforma::contenidoInicio(plataforma::activa(), ejecutable));
}

TEST(Inicio, DesactivarTragaSusErrores) {
  HogarTemporal hogar;
  std::filesystem::create_directories(hogar.entrada() / "dentro");  // cannot be removed as a file
  EXPECT_NO_THROW(Inicio::desactivar());
  EXPECT_TRUE(std::filesystem::exists(hogar.entrada()));
}

TEST(Inicio, UnaRutaQueNoCabeEnLaEntradaSeRechaza) {
  HogarTemporal hogar;
  EXPECT_FALSE(Inicio::activar(std::string("/home/ana/\xC3/rq")));
  EXPECT_FALSE(Inicio::activo());
}

// What a program prints on standard output and its exit status.
std::pair<std::string, int> correr(const std::string& orden) {
  std::string salida;
  FILE* tubo = ::popen(orden.c_str(), "r");
  if (tubo == nullptr) return {"", -1};
  char bloque[512];
  for (std::size_t n; (n = std::fread(bloque, 1, sizeof bloque, tubo)) > 0;) salida.append(bloque, n);
  return {salida, ::pclose(tubo)};
}

std::string citar(const std::string& texto) {
  std::string salida = "'";
  for (const char c : texto) salida += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return salida + "'";
}

// The entry the agent writes is valid for Debian's desktop-file-validate, and once the program it
// names is gone (the package purged), a desktop's autostart skips it: GLib, which GNOME's and
// most desktops' autostart use, gives no application for it.
TEST(Inicio, LaEntradaEscritaEsValidaYSinElProgramaSeIgnora) {
  if (correr("command -v desktop-file-validate").second != 0 ||
      correr("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gio\", \"2.0\")' 2>/dev/null").second != 0) {
    GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) or python3-gi is not installed";
  }
  HogarTemporal hogar;
  const std::filesystem::path programa = hogar.raiz() / "Mis programas" / "rivivu-quibel";
  std::filesystem::create_directories(programa.parent_path());
  std::filesystem::copy_file("/bin/true", programa);
  ASSERT_TRUE(Inicio::activar(programa.string()));

  const auto [avisos, estado] = correr("desktop-file-validate " + citar(hogar.entrada().string()) + " 2>&1");
  EXPECT_EQ(estado, 0) << avisos;
  EXPECT_EQ(avisos, "");
  // GLib's constructor gives NULL, which PyGObject raises as a TypeError.
  const std::string gio =
      "/usr/bin/python3 -c 'import sys, gi\ngi.require_version(\"Gio\", \"2.0\")\nfrom gi.repository import Gio\n"
      "try:\n  print(\"si\" if Gio.DesktopAppInfo.new_from_filename(sys.argv[1]) else \"no\")\n"
      "except TypeError:\n  print(\"no\")' " +
      citar(hogar.entrada().string()) + " 2>&1";
  EXPECT_EQ(correr(gio).first, "si\n");
  std::filesystem::remove(programa);
  EXPECT_EQ(correr(gio).first, "no\n");
}

}  // namespace
}  // namespace rq
