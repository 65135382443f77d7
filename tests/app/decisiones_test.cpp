// The shell's decisions, row by row.
#include "app/decisiones.h"

#include <gtest/gtest.h>

#include "app/inicio.h"
#include "platform/configuracion.h"

namespace rq {
namespace {

constexpr const char* kApps = "/Applications/";

struct FilaDesenlace {
  const char* caso;
  const char* ruta;
  const char* prefijo;
  bool archivo;
  bool porAgente;
  Desenlace esperado;
};

TEST(Desenlace, LasSeisFilasYSusBordes) {
  const Desenlace mover{.alertaMover = true};
  const FilaDesenlace filas[] = {
      {"trasladada", "/private/var/folders/x/AppTranslocation/ABC/d/Rivivu Quibel.app", kApps, false, false, mover},
      {"trasladada aunque empiece por el prefijo", "/Applications/AppTranslocation/Rivivu Quibel.app", kApps, true, true, mover},
      {"trasladada en cualquier lugar", "/Applications/Rivivu/x/AppTranslocation/", kApps, false, true, mover},
      {"fuera del prefijo", "/Users/ana/Downloads/Rivivu Quibel.app", kApps, true, false, mover},
      {"Aplicaciones de la carpeta personal", "/Users/ana/Applications/Rivivu Quibel.app", kApps, false, false, mover},
      {"prefijo sin su barra final", "/Applications", kApps, false, false, mover},
      {"mayúsculas distintas", "/applications/Rivivu Quibel.app", kApps, false, false, mover},
      {"sin ruta", "", kApps, false, false, mover},
      {"sin archivo, a mano", "/Applications/Rivivu Quibel.app", kApps, false, false, {.escribir = true, .bienvenida = true}},
      {"sin archivo, por el agente", "/Applications/Rivivu Quibel.app", kApps, false, true, {.escribir = true}},
      {"con archivo, a mano", "/Applications/Rivivu Quibel.app", kApps, true, false, {.bienvenida = true}},
      {"con archivo, por el agente", "/Applications/Rivivu Quibel.app", kApps, true, true, {}},
      // On Linux the install prefix stands for "/Applications/".
      {"instalada en /usr", "/usr/bin", "/usr/", false, false, {.escribir = true, .bienvenida = true}},
      {"árbol de compilación", "/home/ana/rivivu/build/src/app", "/usr/", false, false, mover},
      {"~/.local/bin", "/home/ana/.local/bin", "/usr/local/", true, true, mover},
      {"/usr/local2 no está bajo /usr/local/", "/usr/local2/bin", "/usr/local/", false, false, mover},
  };
  for (const FilaDesenlace& fila : filas) {
    EXPECT_EQ(desenlaceInicio(fila.ruta, fila.prefijo, fila.archivo, fila.porAgente), fila.esperado) << fila.caso;
    EXPECT_EQ(fueraDeLugar(fila.ruta, fila.prefijo), fila.esperado.alertaMover) << fila.caso;
  }
}

TEST(IniciadoPorAgente, SoloLaEtiquetaExacta) {
  EXPECT_TRUE(iniciadoPorAgente(std::string("com.tarsen.rivivu-quibel")));
  EXPECT_FALSE(iniciadoPorAgente(std::nullopt));
  EXPECT_FALSE(iniciadoPorAgente(std::string()));
  EXPECT_FALSE(iniciadoPorAgente(std::string("application.com.apple.Terminal.1234")));
  EXPECT_FALSE(iniciadoPorAgente(std::string("com.tarsen.rivivu-quibel ")));
  EXPECT_FALSE(iniciadoPorAgente(std::string("COM.TARSEN.RIVIVU-QUIBEL")));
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
  EXPECT_EQ(textos::funcionandoInfo("rivivu.tarsen.com"),
            "Vas a ver una gota arriba a la derecha de la pantalla, junto al reloj. Desde ahora se abre sola cada "
            "vez que prendés la computadora.\n\nPara leer el medidor, entrá a rivivu.tarsen.com en Chrome y "
            "enchufá el medidor.");
}

TEST(Pantalla, PlataformasQtSegunElEntorno) {
  const std::optional<std::string> nada;
  EXPECT_EQ(plataformasQt(nada, nada), std::nullopt);
  EXPECT_EQ(plataformasQt(std::string(), std::string()), std::nullopt);
  EXPECT_EQ(plataformasQt(std::string(":0"), nada), "xcb;offscreen");
  EXPECT_EQ(plataformasQt(std::string(":0"), std::string()), "xcb;offscreen");
  EXPECT_EQ(plataformasQt(nada, std::string("wayland-0")), "wayland;offscreen");
  EXPECT_EQ(plataformasQt(std::string(":0"), std::string("wayland-0")), "wayland;xcb;offscreen");
}

}  // namespace
}  // namespace rq
