// The shell's decisions, row by row.
#include "app/decisiones.h"

#include <gtest/gtest.h>

#include "platform/configuracion.h"
#include "platform/plataforma.h"

namespace rq {
namespace {

const plataforma::Descripcion kMacos = plataforma::macos();
const plataforma::Descripcion kUsr = plataforma::linuxXdg("/usr");
const plataforma::Descripcion kUsrLocal = plataforma::linuxXdg("/usr/local/");

struct FilaDesenlace {
  const char* caso;
  const char* ruta;
  const plataforma::Descripcion* plataforma;
  bool archivo;
  bool porAgente;
  Desenlace esperado;
};

TEST(Desenlace, LasSeisFilasYSusBordes) {
  const Desenlace mover{.alertaMover = true};
  const FilaDesenlace filas[] = {
      {"trasladada", "/private/var/folders/x/AppTranslocation/ABC/d/Rivivu Quibel.app", &kMacos, false, false, mover},
      {"trasladada aunque empiece por el prefijo", "/Applications/AppTranslocation/Rivivu Quibel.app", &kMacos, true, true, mover},
      {"trasladada en cualquier lugar", "/Applications/Rivivu/x/AppTranslocation/", &kMacos, false, true, mover},
      {"fuera del prefijo", "/Users/ana/Downloads/Rivivu Quibel.app", &kMacos, true, false, mover},
      {"Aplicaciones de la carpeta personal", "/Users/ana/Applications/Rivivu Quibel.app", &kMacos, false, false, mover},
      {"prefijo sin su barra final", "/Applications", &kMacos, false, false, mover},
      {"mayúsculas distintas", "/applications/Rivivu Quibel.app", &kMacos, false, false, mover},
      {"sin ruta", "", &kMacos, false, false, mover},
      {"sin archivo, a mano", "/Applications/Rivivu Quibel.app", &kMacos, false, false, {.escribir = true, .bienvenida = true}},
      {"sin archivo, por el agente", "/Applications/Rivivu Quibel.app", &kMacos, false, true, {.escribir = true}},
      {"con archivo, a mano", "/Applications/Rivivu Quibel.app", &kMacos, true, false, {.bienvenida = true}},
      {"con archivo, por el agente", "/Applications/Rivivu Quibel.app", &kMacos, true, true, {}},
      // On Linux the install location is the build's install prefix.
      {"instalada en /usr", "/usr/bin", &kUsr, false, false, {.escribir = true, .bienvenida = true}},
      {"árbol de compilación", "/home/ana/rivivu/build/src/app", &kUsr, false, false, mover},
      {"~/.local/bin", "/home/ana/.local/bin", &kUsrLocal, true, true, mover},
      {"/usr/local2 no está bajo /usr/local/", "/usr/local2/bin", &kUsrLocal, false, false, mover},
      {"/Applications/ no es el lugar en Linux", "/Applications/Rivivu Quibel.app", &kUsr, false, false, mover},
  };
  for (const FilaDesenlace& fila : filas) {
    EXPECT_EQ(desenlaceInicio(*fila.plataforma, fila.ruta, fila.archivo, fila.porAgente), fila.esperado) << fila.caso;
  }
}

TEST(Instancias, DosOMasEsOtraInstancia) {
  EXPECT_FALSE(otraInstancia(0));  // no identifier: nothing matches
  EXPECT_FALSE(otraInstancia(1));  // this process alone
  EXPECT_TRUE(otraInstancia(2));
  EXPECT_TRUE(otraInstancia(5));
}

TEST(Icono, TablaConSuPrioridad) {
  using E = Rivivu::Estado;
  const struct {
    E estado;
    bool disponible;
    const char* simbolo;
  } filas[] = {
      {E::leyendo, true, "arrow.triangle.2.circlepath"},  // reading wins over a valid reading
      {E::leyendo, false, "arrow.triangle.2.circlepath"},
      {E::error, true, "checkmark.circle.fill"},  // a valid reading wins over the error
      {E::listo, true, "checkmark.circle.fill"},
      {E::esperando, true, "checkmark.circle.fill"},
      {E::error, false, "exclamationmark.triangle.fill"},
      {E::listo, false, "drop.fill"},
      {E::esperando, false, "drop.fill"},
  };
  for (const auto& fila : filas) {
    EXPECT_STREQ(simboloPara(fila.estado, fila.disponible), fila.simbolo)
        << Rivivu::texto(fila.estado) << " disponible=" << fila.disponible;
  }
}

TEST(Menu, LasSieteLineas) {
  using R = LineaMenu::Rol;
  const std::vector<LineaMenu> esperadas = {
      {R::version, "Rivivu Quibel 1.2.3", Accion::ninguna, "", false},
      {R::estado, "", Accion::ninguna, "", false},
      {R::separador, "", Accion::ninguna, "", false},
      {R::abrirPagina, "Abrir rivivu.tarsen.com", Accion::abrirPagina, "o", true},
      {R::inicio, "Abrir al iniciar sesión", Accion::alternarInicio, "", true},
      {R::separador, "", Accion::ninguna, "", false},
      {R::salir, "Salir", Accion::terminar, "q", false},
  };
  EXPECT_EQ(lineasMenu("1.2.3", "rivivu.tarsen.com"), esperadas);
  EXPECT_EQ(lineasMenu("dev", "x").front().titulo, "Rivivu Quibel dev");
}

TEST(Valores, VersionYHost) {
  aplicacion::Informacion informacion;
  EXPECT_EQ(versionDesde(informacion), "dev");
  informacion.versionCorta = "2.0.1";
  EXPECT_EQ(versionDesde(informacion), "2.0.1");

  EXPECT_EQ(hostDe("https://rivivu.tarsen.com"), "rivivu.tarsen.com");
  EXPECT_EQ(hostDe("https://rivivu.tarsen.com/"), "rivivu.tarsen.com");
  EXPECT_EQ(hostDe("https://a.b:8443/x"), "a.b");
  EXPECT_EQ(hostDe(configuracion::pagina), std::string(configuracion::pagina).substr(8));
}

TEST(Textos, LosInformativosArmados) {
  EXPECT_EQ(textos::noPudoIniciarInfo("la dirección ya está en uso"), "¿Ya está abierta? (la dirección ya está en uso)");
  EXPECT_EQ(textos::sinCandadoInfo("x"),
            "No pudo comprobar si ya está abierta (x). Cerrá la sesión, volvé a entrar y abrila de nuevo.");
  EXPECT_EQ(textos::funcionandoInfo("rivivu.tarsen.com"),
            "Vas a ver una gota arriba a la derecha de la pantalla, junto al reloj. Desde ahora se abre sola cada "
            "vez que prendés la computadora.\n\nPara leer el medidor, entrá a rivivu.tarsen.com en Chrome y "
            "enchufá el medidor.");
}

TEST(Pantalla, PlataformasQtSegunElEntorno) {
  const std::optional<std::string> nada;
  EXPECT_EQ(plataformasQt(kUsr, nada, nada), std::nullopt);
  EXPECT_EQ(plataformasQt(kUsr, std::string(), std::string()), std::nullopt);
  EXPECT_EQ(plataformasQt(kUsr, std::string(":0"), nada), "xcb;offscreen");
  EXPECT_EQ(plataformasQt(kUsr, std::string(":0"), std::string()), "xcb;offscreen");
  EXPECT_EQ(plataformasQt(kUsr, nada, std::string("wayland-0")), "wayland;offscreen");
  EXPECT_EQ(plataformasQt(kUsr, std::string(":0"), std::string("wayland-0")), "wayland;xcb;offscreen");
  // The user's own choice first, today's list after it.
  EXPECT_EQ(plataformasQt(kUsr, std::string(":0"), std::string("wayland-0"), std::string("xcb")),
            "xcb;wayland;xcb;offscreen");
  EXPECT_EQ(plataformasQt(kUsr, nada, std::string("wayland-0"), std::string("")), "wayland;offscreen");
  EXPECT_EQ(plataformasQt(kUsr, nada, nada, std::string("wayland")), std::nullopt);
  // The menu bar is always there on macOS, whatever the variables say.
  EXPECT_EQ(plataformasQt(kMacos, nada, nada), "cocoa;offscreen");
}

}  // namespace
}  // namespace rq
