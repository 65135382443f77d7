// The shell's decisions, row by row.
#include "app/decisiones.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/configuracion.h"
#include "platform/plataforma.h"
#include "platform/sockets.h"
#include "usuarios_prueba.h"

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

// What the user reads about where the agent is and what was set up: on macOS always the
// description's own text; on Linux what is true for what the agent shows and for the login start.
TEST(Textos, BienvenidaSegunPlataformaLoQueSeMuestraYElInicio) {
  using plataforma::Presencia;
  const std::string mac =
      "Vas a ver una gota arriba a la derecha de la pantalla, junto al reloj. Desde ahora se abre sola cada vez "
      "que prendés la computadora.\n\nPara leer el medidor, entrá a rivivu.tarsen.com en Chrome y enchufá el "
      "medidor.";
  const std::string leer = "\n\nPara leer el medidor, entrá a rivivu.tarsen.com en Chrome y enchufá el medidor.";
  const std::string bandeja = "Vas a ver una gota en la bandeja del sistema, junto al reloj. ";
  const std::string ventana =
      "Está abierta una ventana chica de Rivivu Quibel. Si la cerrás, se oculta: la volvés a tener adelante "
      "abriendo Rivivu Quibel de nuevo desde el menú de aplicaciones. ";
  const std::string fondo =
      "Funciona en segundo plano, sin ícono ni ventana: la página puede leer el medidor mientras siga "
      "funcionando. ";
  const std::string listo = "Desde ahora se abre sola cada vez que entrás a tu sesión.";
  const std::string fallo = "No se pudo hacer que se abra sola al entrar a tu sesión: para intentarlo de nuevo, ";
  const struct {
    const plataforma::Descripcion* plataforma;
    Presencia presencia;
    bool inicio;
    std::string esperado;
  } filas[] = {
      {&kMacos, Presencia::bandeja, true, mac},
      {&kMacos, Presencia::bandeja, false, mac},
      {&kMacos, Presencia::ventanaAlFrente, true, mac},
      {&kMacos, Presencia::ventanaAlFrente, false, mac},
      {&kMacos, Presencia::sinPantalla, true, mac},
      {&kMacos, Presencia::sinPantalla, false, mac},
      {&kUsr, Presencia::bandeja, true, bandeja + listo + leer},
      {&kUsr, Presencia::bandeja, false, bandeja + fallo + "elegí «Abrir al iniciar sesión» en el menú de la gota." + leer},
      {&kUsr, Presencia::ventanaAlFrente, true, ventana + listo + leer},
      {&kUsr, Presencia::ventanaAlFrente, false,
       ventana + fallo + "marcá «Abrir al iniciar sesión» en su ventana." + leer},
      {&kUsr, Presencia::sinPantalla, true, fondo + listo + leer},
      {&kUsr, Presencia::sinPantalla, false,
       fondo + fallo + "abrila en el escritorio y elegí «Abrir al iniciar sesión» en su menú o su ventana." + leer},
  };
  for (const auto& f : filas) {
    SCOPED_TRACE(std::string(f.plataforma->nombre) + " " + std::to_string(static_cast<int>(f.presencia)) +
                 (f.inicio ? " con inicio" : " sin inicio"));
    EXPECT_EQ(textos::funcionandoInfo(*f.plataforma, f.presencia, f.inicio, "rivivu.tarsen.com"), f.esperado);
  }
}

// A later start says what the running agent shows; macOS keeps its one text.
TEST(Textos, SegundoInicioSegunLoQueMuestraLaQueCorre) {
  using plataforma::Presencia;
  const std::string mac =
      "Buscá el ícono de la gota arriba a la derecha de la pantalla, junto al reloj. No hace falta abrirla de nuevo.";
  const struct {
    Presencia presencia;
    std::string linux;
  } filas[] = {
      {Presencia::bandeja,
       "Buscá el ícono de la gota en la bandeja del sistema, junto al reloj. No hace falta abrirla de nuevo."},
      {Presencia::ventanaAlFrente, "Su ventana ya está abierta, adelante de las demás. No hace falta abrirla de nuevo."},
      {Presencia::ventanaDetras,
       "Su ventana ya está abierta, aunque puede estar detrás de otras ventanas o minimizada: buscala en la lista "
       "de ventanas del escritorio. No hace falta abrirla de nuevo."},
      {Presencia::sinPantalla,
       "Funciona en segundo plano, sin ícono ni ventana, y la página ya puede leer el medidor. No hace falta "
       "abrirla de nuevo."},
      {Presencia::desconocida, "Ya funciona para tu usuario en esta computadora. No hace falta abrirla de nuevo."},
  };
  for (const auto& f : filas) {
    SCOPED_TRACE(static_cast<int>(f.presencia));
    EXPECT_EQ(textos::yaFuncionaInfo(kUsr, f.presencia), f.linux);
    EXPECT_EQ(textos::yaFuncionaInfo(kMacos, f.presencia), mac);
  }
}

// The failed start: who holds the port, in Spanish; the system's own text only where the platform's
// description shows it (macOS), and always in the log line.
TEST(Textos, ElInicioFallidoDiceQuienTieneElPuerto) {
  const std::string enUso = "No se pudo escuchar en 127.0.0.1:47823: Address already in use";
  const std::string puerto = "el puerto que Rivivu Quibel necesita para hablar con la página";
  // The users as this system names them ("uid 4242" and "4242" on Linux).
  const std::string uid4242 = dueno::nombre(prueba::usuario(4242)), uid1000 = dueno::nombre(prueba::usuario(1000));
  const std::string numero4242 = dueno::numero(prueba::usuario(4242));
  const struct {
    const char* caso;
    FallaServicio falla;
    std::string linux;
    std::string linea;
  } filas[] = {
      {"otro usuario, con nombre",
       {sockets::kDireccionEnUso, enUso, prueba::usuario(4242), std::string("pepe"), std::nullopt},
       "Otro usuario de esta computadora (pepe) está usando " + puerto +
           ", seguramente porque tiene Rivivu Quibel abierta en su sesión. Funciona en una sola sesión a la vez: "
           "cuando pepe la cierre o salga de su sesión, abrila de nuevo.",
       "no pudo iniciar: " + enUso + " (escucha en el puerto el usuario pepe, " + uid4242 + ")"},
      {"otro usuario sin nombre",
       {sockets::kDireccionEnUso, enUso, prueba::usuario(4242), std::nullopt, std::nullopt},
       "Otro usuario de esta computadora (usuario " + numero4242 + ") está usando " + puerto +
           ", seguramente porque tiene Rivivu Quibel abierta en su sesión. Funciona en una sola sesión a la vez: "
           "cuando usuario " + numero4242 + " la cierre o salga de su sesión, abrila de nuevo.",
       "no pudo iniciar: " + enUso + " (escucha en el puerto el usuario " + uid4242 + ")"},
      {"otro programa de este usuario",
       {sockets::kDireccionEnUso, enUso, prueba::usuario(1000), std::string("ana"), std::string("python3")},
       "El programa «python3» está usando " + puerto + ". Cerralo y abrí Rivivu Quibel de nuevo.",
       "no pudo iniciar: " + enUso + " (escucha en el puerto el usuario ana, " + uid1000 + ", con «python3»)"},
      {"un programa de este usuario que no se ve",
       {sockets::kDireccionEnUso, enUso, prueba::usuario(1000), std::string("ana"), std::nullopt},
       "Otro programa o usuario de esta computadora está usando " + puerto +
           ". Cuando lo deje libre, abrí Rivivu Quibel de nuevo.",
       "no pudo iniciar: " + enUso + " (escucha en el puerto el usuario ana, " + uid1000 + ")"},
      {"ocupado, sin saber por quién",
       {sockets::kDireccionEnUso, enUso, std::nullopt, std::nullopt, std::nullopt},
       "Otro programa o usuario de esta computadora está usando " + puerto +
           ". Cuando lo deje libre, abrí Rivivu Quibel de nuevo.",
       "no pudo iniciar: " + enUso},
      {"otra falla",
       {EACCES, "No se pudo escuchar en 127.0.0.1:47823: Permission denied", std::nullopt, std::nullopt, std::nullopt},
       "No pudo preparar la conexión con la página. Probá abrirla de nuevo; si sigue sin iniciar, el motivo quedó "
       "anotado en su registro.",
       "no pudo iniciar: No se pudo escuchar en 127.0.0.1:47823: Permission denied"},
  };
  for (const auto& f : filas) {
    SCOPED_TRACE(f.caso);
    EXPECT_EQ(noPudoIniciarInfo(kUsr, f.falla, prueba::usuario(1000)), f.linux);
    EXPECT_EQ(noPudoIniciarInfo(kMacos, f.falla, prueba::usuario(1000)), "¿Ya está abierta? (" + f.falla.detalle + ")");
    EXPECT_EQ(lineaNoPudoIniciar(f.falla), f.linea);
  }
  EXPECT_EQ(textos::sinCandadoInfo,
            std::string("No pudo comprobar si ya está abierta. Cerrá la sesión, volvé a entrar y abrila de nuevo."));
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
