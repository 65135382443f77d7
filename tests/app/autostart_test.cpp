// The login start where the computer's administrator installed a system-wide entry: the check
// mark and the toggle's step for every combination of the system's entry and the user's, and
// every file the toggle writes read back by GLib's key-file parser, which the desktops use.
#include <glib.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <optional>
#include <string>

#include "app/inicio.h"
#include "hogar_temporal.h"
#include "platform/entrada_escritorio.h"

namespace rq {
namespace {

using Inicio::Decision;
using Inicio::Entrada;
using Inicio::Paso;
using prueba::HogarTemporal;
using prueba::leerTodo;

TEST(Autostart, DecisionPorTabla) {
  struct Caso {
    Entrada sistema, usuario;
    Decision esperada;
  };
  const Caso casos[] = {
      // No system entry: the user's file alone, as always.
      {Entrada::ausente, Entrada::ausente, {false, Paso::escribir}},
      {Entrada::ausente, Entrada::encendida, {true, Paso::eliminar}},
      {Entrada::ausente, Entrada::apagada, {false, Paso::escribir}},
      // The system starts it for everyone; the user hides it with a file of their own.
      {Entrada::encendida, Entrada::ausente, {true, Paso::apagar}},
      {Entrada::encendida, Entrada::encendida, {true, Paso::apagar}},
      {Entrada::encendida, Entrada::apagada, {false, Paso::eliminar}},
      // A system entry that is itself turned off starts nothing.
      {Entrada::apagada, Entrada::ausente, {false, Paso::escribir}},
      {Entrada::apagada, Entrada::apagada, {false, Paso::escribir}},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(Inicio::decidir(c.sistema, c.usuario), c.esperada)
        << "sistema " << static_cast<int>(c.sistema) << ", usuario " << static_cast<int>(c.usuario);
  }
}

// GLib's reading of a file: whether it is a valid key file with a [Desktop Entry] group, and
// whether that entry turns the autostart off (Hidden=true, X-GNOME-Autostart-enabled=false).
struct LecturaGlib {
  bool valida = false;
  bool apagada = false;
};
LecturaGlib leerConGlib(const std::string& texto) {
  LecturaGlib lectura;
  GKeyFile* archivo = g_key_file_new();
  if (g_key_file_load_from_data(archivo, texto.data(), texto.size(), G_KEY_FILE_NONE, nullptr) &&
      g_key_file_has_group(archivo, "Desktop Entry")) {
    lectura.valida = true;
    GError* error = nullptr;
    const bool oculta = g_key_file_get_boolean(archivo, "Desktop Entry", "Hidden", &error);
    if (error != nullptr) g_clear_error(&error);
    bool habilitada = g_key_file_get_boolean(archivo, "Desktop Entry", "X-GNOME-Autostart-enabled", &error);
    if (error != nullptr) {
      habilitada = true;
      g_clear_error(&error);
    }
    lectura.apagada = oculta || !habilitada;
  }
  g_key_file_free(archivo);
  return lectura;
}

TEST(Autostart, ElLectorLeeComoGlib) {
  const char* textos[] = {
      "[Desktop Entry]\nExec=x\n",
      "[Desktop Entry]\nHidden=true\n",
      "[Desktop Entry]\nHidden = true  \n",
      "[Desktop Entry]\nHidden=1\n",
      "[Desktop Entry]\nHidden=True\n",  // not a boolean to GLib
      "[Desktop Entry]\nHidden=false\n",
      "[Desktop Entry]\nHidden=true\nHidden=false\n",  // the last one wins
      "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n",
      "[Desktop Entry]\nX-GNOME-Autostart-enabled=0\n",
      "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n",
      "[Desktop Entry]\n# Hidden=true\n",
      "[Desktop Entry]\nHidden[es]=true\n",
      "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n",  // another group
      "[Otra]\nHidden=true\n[Desktop Entry]\nExec=x\n",
      "[Desktop Entry]\r\nHidden=true\r\n",
  };
  for (const char* texto : textos) {
    const LecturaGlib glib = leerConGlib(texto);
    EXPECT_EQ(Inicio::leerEntrada(std::string(texto), plataforma::linuxXdg("/usr")),
              glib.apagada ? Entrada::apagada : Entrada::encendida) << texto;
    ASSERT_TRUE(glib.valida) << texto;
    EXPECT_EQ(autostartApagado(texto), glib.apagada) << texto;
  }
}

// The menu's toggle, as the delegate carries it out.
void alternar(const std::optional<std::string>& programa, const plataforma::Descripcion& d) {
  if (Inicio::activo(d)) {
    EXPECT_TRUE(Inicio::apagar(programa, d));
  } else {
    EXPECT_TRUE(Inicio::encender(programa, d));
  }
}

// A home folder, a system entry in a folder of the test's own, and the program the entries
// name, there to be run (the desktops skip an entry whose TryExec is not).
class AutostartArchivos : public ::testing::Test {
 protected:
  AutostartArchivos() {
    escribir(*programa, "#!/bin/sh\n");
    std::filesystem::permissions(*programa, std::filesystem::perms::owner_all);
  }

  HogarTemporal hogar;
  std::filesystem::path sistema = hogar.sistema() / "autostart" / "com.tarsen.rivivu-quibel.desktop";
  const plataforma::Descripcion d = plataforma::linuxXdg("/usr");
  const std::optional<std::string> programa = (hogar.raiz() / "bin" / "rivivu-quibel").string();

  static void escribir(const std::filesystem::path& ruta, const std::string& texto) {
    std::filesystem::create_directories(ruta.parent_path());
    std::ofstream(ruta) << texto;
  }
};

TEST_F(AutostartArchivos, MarcaYArchivoQueEscribeElInterruptor) {
  const std::string encendida = plataforma::contenidoInicio(d, *programa);
  const std::string apagada = plataforma::contenidoInicioApagado(d, *programa);
  const std::string gnomeApagada = encendida + "X-GNOME-Autostart-enabled=false\n";
  enum class Usuario { ausente, propia, oculta, gnome };
  struct Caso {
    bool conSistema;
    Usuario usuario;
    bool marcado;                      // before the toggle
    std::optional<std::string> luego;  // the user's file after it (nothing: none)
  };
  const Caso casos[] = {
      {false, Usuario::ausente, false, encendida},
      {false, Usuario::propia, true, std::nullopt},
      {false, Usuario::oculta, false, encendida},
      {false, Usuario::gnome, false, encendida},
      {true, Usuario::ausente, true, apagada},
      {true, Usuario::propia, true, apagada},
      {true, Usuario::oculta, false, std::nullopt},
      {true, Usuario::gnome, false, std::nullopt},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE("sistema " + std::to_string(c.conSistema) + ", usuario " + std::to_string(static_cast<int>(c.usuario)));
    std::filesystem::remove(sistema);
    std::filesystem::remove(Inicio::archivo(d));
    if (c.conSistema) escribir(sistema, encendida);
    switch (c.usuario) {
      case Usuario::ausente: break;
      case Usuario::propia: escribir(Inicio::archivo(d), encendida); break;
      case Usuario::oculta: escribir(Inicio::archivo(d), apagada); break;
      case Usuario::gnome: escribir(Inicio::archivo(d), gnomeApagada); break;
    }
    EXPECT_EQ(Inicio::activo(d), c.marcado);

    alternar(programa, d);
    EXPECT_EQ(Inicio::activo(d), !c.marcado) << "the toggle turns the check mark over";
    const bool hay = std::filesystem::exists(Inicio::archivo(d));
    ASSERT_EQ(hay, c.luego.has_value());
    if (hay) {
      const std::string escrito = leerTodo(Inicio::archivo(d));
      EXPECT_EQ(escrito, *c.luego);
      const LecturaGlib glib = leerConGlib(escrito);
      EXPECT_TRUE(glib.valida);
      EXPECT_EQ(glib.apagada, c.marcado) << "GLib reads what the check mark shows";
    }
    // The system's entry is the administrator's: never touched.
    EXPECT_EQ(std::filesystem::exists(sistema), c.conSistema);

    // Toggling back returns to a state with the first check mark.
    alternar(programa, d);
    EXPECT_EQ(Inicio::activo(d), c.marcado);
  }
}

TEST(Autostart, LasCarpetasDelSistemaSonLasDeXdg) {
  const plataforma::Descripcion d = plataforma::linuxXdg("/usr");
  std::map<std::string, std::string> entorno;
  const plataforma::Situacion situacion{
      .casa = "/home/ana",
      .ejecutable = std::nullopt,
      .variables = [&](const char* n) -> std::optional<std::string> {
        if (auto it = entorno.find(n); it != entorno.end()) return it->second;
        return std::nullopt;
      },
      .usuario = 1000,
      .temporalPropio = std::nullopt,
  };
  const std::string archivo = "autostart/com.tarsen.rivivu-quibel.desktop";
  using Rutas = std::vector<std::filesystem::path>;
  EXPECT_EQ(plataforma::rutasInicioSistema(d, situacion), Rutas{"/etc/xdg/" + archivo});
  entorno["XDG_CONFIG_DIRS"] = "";
  EXPECT_EQ(plataforma::rutasInicioSistema(d, situacion), Rutas{"/etc/xdg/" + archivo});
  entorno["XDG_CONFIG_DIRS"] = "/etc/xdg/xdg-ubuntu:relativa::/etc/xdg";
  EXPECT_EQ(plataforma::rutasInicioSistema(d, situacion),
            (Rutas{"/etc/xdg/xdg-ubuntu/" + archivo, "/etc/xdg/" + archivo}));
  EXPECT_EQ(plataforma::rutasInicioSistema(plataforma::macos(), situacion), Rutas{});
}

// A system entry the desktops would skip for this user starts nothing: it counts as absent, so
// the mark is off and a start by hand writes the user's own entry.
TEST_F(AutostartArchivos, UnaEntradaDelSistemaCuyoProgramaNoSePuedeCorrerNoCuenta) {
  const std::filesystem::path sinPermiso = hogar.raiz() / "ajeno" / "rivivu-quibel";
  escribir(sinPermiso, "#!/bin/sh\n");
  std::filesystem::permissions(sinPermiso, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  hogar.poner("PATH", (hogar.raiz() / "bin").string() + ":relativa");
  const std::string base = "[Desktop Entry]\nType=Application\nName=Rivivu Quibel\nExec=rivivu-quibel\n";
  const struct {
    const char* caso;
    std::string entrada;
    bool cuenta;
  } filas[] = {
      {"el programa instalado", plataforma::contenidoInicio(d, *programa), true},
      {"el paquete ya no está", plataforma::contenidoInicio(d, "/usr/lib/no-esta/rivivu-quibel"), false},
      {"un archivo que no se puede ejecutar", base + "TryExec=" + sinPermiso.string() + "\n", false},
      {"un nombre que está en PATH", base + "TryExec=rivivu-quibel\n", true},
      {"un nombre que no está en PATH", base + "TryExec=rivivu-quibel-viejo\n", false},
      {"sin TryExec", base, true},
      {"TryExec vacío", base + "TryExec=\n", true},
  };
  for (const auto& f : filas) {
    SCOPED_TRACE(f.caso);
    if (f.caso == std::string("un archivo que no se puede ejecutar") && ::geteuid() == 0) continue;  // root runs it
    std::filesystem::remove(Inicio::archivo(d));
    escribir(sistema, f.entrada);
    EXPECT_EQ(Inicio::activo(d), f.cuenta);
    EXPECT_TRUE(Inicio::encender(programa, d));
    EXPECT_EQ(std::filesystem::exists(Inicio::archivo(d)), !f.cuenta);
    EXPECT_TRUE(Inicio::activo(d));
  }
  EXPECT_EQ(autostartTryExec("[Desktop Entry]\nTryExec=/a\\sb/c\\\\d\n"), std::optional<std::string>("/a b/c\\d"));
  EXPECT_EQ(autostartTryExec("[Otro]\nTryExec=/x\n"), std::nullopt);
}

TEST_F(AutostartArchivos, ArrancarAManoLaEnciendeSinTocarLoQueYaArranca) {
  const std::string encendida = plataforma::contenidoInicio(d, *programa);
  escribir(sistema, encendida);
  // Started by hand with the system's entry and no file of the user's: nothing is written.
  EXPECT_TRUE(Inicio::encender(programa, d));
  EXPECT_FALSE(std::filesystem::exists(Inicio::archivo(d)));
  // The user had turned it off: the start by hand removes the hiding file.
  EXPECT_TRUE(Inicio::apagar(programa, d));
  EXPECT_FALSE(Inicio::activo(d));
  EXPECT_TRUE(Inicio::encender(programa, d));
  EXPECT_FALSE(std::filesystem::exists(Inicio::archivo(d)));
  EXPECT_TRUE(Inicio::activo(d));
  // Without the system's entry, as always: the user's entry is written.
  std::filesystem::remove(sistema);
  EXPECT_TRUE(Inicio::encender(programa, d));
  EXPECT_EQ(leerTodo(Inicio::archivo(d)), encendida);
}

}  // namespace
}  // namespace rq
