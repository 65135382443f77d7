// The two platform descriptions side by side: for one home folder, executable and environment,
// what each platform answers. Pure functions, so the macOS rows are proven here too.
#include "platform/plataforma.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/aplicacion.h"
#include "platform/archivos.h"
#include "platform/error.h"

namespace rq {
namespace {

using plataforma::Descripcion;
using plataforma::Situacion;
using Entorno = std::map<std::string, std::string>;

constexpr const char* kEtiqueta = "com.tarsen.rivivu-quibel";

Situacion situacion(const char* ejecutable, const Entorno& entorno) {
  return {.casa = "/home/ana",
          .ejecutable = std::string(ejecutable),
          .variables = [entorno](const char* nombre) -> std::optional<std::string> {
            const auto v = entorno.find(nombre);
            if (v == entorno.end()) return std::nullopt;
            return v->second;
          },
          .usuario = 1000,
          .temporalPropio = std::nullopt};
}

// What one platform answers for one situation.
struct Respuestas {
  std::string registro;
  std::string inicio;
  std::string carpetaPrograma;
  bool alIniciarSesion;
  bool fueraDeLugar;
  std::vector<std::string> candado;
};

void comprobar(const Descripcion& d, const Situacion& s, const Respuestas& esperadas) {
  SCOPED_TRACE(d.nombre);
  EXPECT_EQ(plataforma::rutaRegistro(d, s), esperadas.registro);
  EXPECT_EQ(plataforma::rutaInicio(d, s), esperadas.inicio);
  const std::string carpeta = plataforma::carpetaPrograma(d, *s.ejecutable);
  EXPECT_EQ(carpeta, esperadas.carpetaPrograma);
  EXPECT_EQ(plataforma::iniciadoAlIniciarSesion(d, s.variables), esperadas.alIniciarSesion);
  EXPECT_EQ(plataforma::fueraDeLugar(d, carpeta), esperadas.fueraDeLugar);
  std::vector<std::string> candado;
  // The program's own folder, made when missing, is marked "+".
  for (const auto& [ruta, propia] : plataforma::archivosCandado(d, s, kEtiqueta)) {
    candado.push_back(ruta.generic_string() + (propia ? "+" : ""));
  }
  EXPECT_EQ(candado, esperadas.candado);
}

TEST(Plataforma, LasDosDescripcionesLadoALado) {
  const Descripcion linux = plataforma::linuxXdg("/usr");
  const Descripcion mac = plataforma::macos();
  const std::string estado = "/home/ana/.local/state/rivivu-quibel/RivivuQuibel.log";
  const std::string autostart = "/home/ana/.config/autostart/com.tarsen.rivivu-quibel.desktop";
  const std::string logs = "/home/ana/Library/Logs/RivivuQuibel.log";
  const std::string agente = "/home/ana/Library/LaunchAgents/com.tarsen.rivivu-quibel.plist";
  // Never the shared temporary folder: the program's own folder in the user's.
  const std::string propia = "/home/ana/.local/state/rivivu-quibel/com.tarsen.rivivu-quibel.lock+";
  const std::string propiaMac = "/home/ana/Library/Application Support/com.tarsen.rivivu-quibel/com.tarsen.rivivu-quibel.lock+";
  const std::string app = "/Applications/Rivivu Quibel.app";
  const std::string trasladada = "/private/var/folders/ab/T/AppTranslocation/12-34/d/Rivivu Quibel.app";

  const struct {
    const char* caso;
    std::string ejecutable;
    Entorno entorno;
    Respuestas linux, mac;
  } filas[] = {
      {"instalada con el paquete, a mano, sin variables", "/usr/bin/rivivu-quibel", {},
       {estado, autostart, "/usr/bin", false, false, {propia}},
       {logs, agente, "/usr/bin", false, true, {propiaMac}}},
      {"el paquete de la app en /Applications, por el agente de inicio", app + "/Contents/MacOS/Rivivu Quibel",
       {{"XPC_SERVICE_NAME", kEtiqueta}, {"TMPDIR", "/var/folders/xy/T/"}},
       {estado, autostart, app + "/Contents/MacOS", true, true, {propia}},
       {logs, agente, app, true, false, {"/var/folders/xy/T/com.tarsen.rivivu-quibel.lock", propiaMac}}},
      {"sesión XDG completa, desde el árbol de compilación", "/home/ana/rq/build/src/app/rivivu-quibel",
       {{"XDG_STATE_HOME", "/x/estado"}, {"XDG_CONFIG_HOME", "/x/config"}, {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"XPC_SERVICE_NAME", "application.com.apple.Terminal.1234"}},
       {"/x/estado/rivivu-quibel/RivivuQuibel.log", "/x/config/autostart/com.tarsen.rivivu-quibel.desktop",
        "/home/ana/rq/build/src/app", false, true, {"/run/user/1000/com.tarsen.rivivu-quibel.lock", "/x/estado/rivivu-quibel/com.tarsen.rivivu-quibel.lock+"}},
       {logs, agente, "/home/ana/rq/build/src/app", false, true, {propiaMac}}},
      {"variables vacías o relativas no cuentan", "/usr/bin/rivivu-quibel",
       {{"XDG_STATE_HOME", "estado"}, {"XDG_CONFIG_HOME", ""}, {"XDG_RUNTIME_DIR", "run"}, {"TMPDIR", ""},
        {"XPC_SERVICE_NAME", std::string(kEtiqueta) + " "}},
       {estado, autostart, "/usr/bin", false, false, {propia}},
       {logs, agente, "/usr/bin", false, true, {propiaMac}}},
      {"copia trasladada", trasladada + "/Contents/MacOS/Rivivu Quibel", {{"XPC_SERVICE_NAME", kEtiqueta}},
       {estado, autostart, trasladada + "/Contents/MacOS", true, true, {propia}},
       {logs, agente, trasladada, true, true, {propiaMac}}},
      {"en /Applications/ pero fuera de un paquete", "/Applications/rivivu-quibel", {},
       {estado, autostart, "/Applications", false, true, {propia}},
       {logs, agente, "/Applications", false, true, {propiaMac}}},
      {"Aplicaciones de la carpeta personal", "/Users/ana/Applications/Rivivu Quibel.app/Contents/MacOS/Rivivu Quibel", {},
       {estado, autostart, "/Users/ana/Applications/Rivivu Quibel.app/Contents/MacOS", false, true, {propia}},
       {logs, agente, "/Users/ana/Applications/Rivivu Quibel.app", false, true, {propiaMac}}},
  };
  for (const auto& fila : filas) {
    SCOPED_TRACE(fila.caso);
    const Situacion s = situacion(fila.ejecutable.c_str(), fila.entorno);
    comprobar(linux, s, fila.linux);
    comprobar(mac, s, fila.mac);
  }
}

// macOS keeps a temporary folder for each user whatever the environment says: it goes first, so
// an agent started with another TMPDIR (or none) still finds the lock the others hold. Linux has
// no such folder and never asks for one.
TEST(Plataforma, ElTemporalPropioDelSistemaVaPrimero) {
  Situacion s = situacion("/Applications/Rivivu Quibel.app/Contents/MacOS/Rivivu Quibel", {{"TMPDIR", "/otra/"}});
  s.temporalPropio = "/var/folders/ab/cdef/T";
  const auto lugares = [&](const Descripcion& d) {
    std::vector<std::string> r;
    for (const auto& [ruta, propia] : plataforma::archivosCandado(d, s, kEtiqueta)) r.push_back(ruta.generic_string());
    return r;
  };
  EXPECT_EQ(lugares(plataforma::macos()),
            (std::vector<std::string>{"/var/folders/ab/cdef/T/com.tarsen.rivivu-quibel.lock",
                                      "/otra/com.tarsen.rivivu-quibel.lock",
                                      "/home/ana/Library/Application Support/com.tarsen.rivivu-quibel/com.tarsen.rivivu-quibel.lock"}));
  EXPECT_EQ(lugares(plataforma::linuxXdg("/usr")),
            (std::vector<std::string>{"/home/ana/.local/state/rivivu-quibel/com.tarsen.rivivu-quibel.lock"}));
  s.temporalPropio = "relativa/T";  // never a relative folder
  EXPECT_EQ(lugares(plataforma::macos()).front(), "/otra/com.tarsen.rivivu-quibel.lock");
}

TEST(Plataforma, IniciadoAlIniciarSesionSoloConLaEtiquetaExacta) {
  for (const Descripcion& d : {plataforma::linuxXdg("/usr/"), plataforma::macos()}) {
    SCOPED_TRACE(d.nombre);
    const auto con = [&](std::optional<std::string> valor) {
      return plataforma::iniciadoAlIniciarSesion(d, [valor](const char* nombre) {
        return std::string(nombre) == "XPC_SERVICE_NAME" ? valor : std::nullopt;
      });
    };
    EXPECT_TRUE(con(std::string(kEtiqueta)));
    EXPECT_FALSE(con(std::nullopt));
    EXPECT_FALSE(con(std::string()));
    EXPECT_FALSE(con(std::string("COM.TARSEN.RIVIVU-QUIBEL")));
    EXPECT_FALSE(plataforma::iniciadoAlIniciarSesion(d, nullptr));  // no environment at all
  }
}

TEST(Plataforma, PrefijoYNombreDelCandado) {
  EXPECT_EQ(plataforma::linuxXdg("/usr").prefijoInstalacion, "/usr/");
  EXPECT_EQ(plataforma::linuxXdg("/opt/rq/").prefijoInstalacion, "/opt/rq/");
#if defined(__linux__)
  EXPECT_EQ(plataforma::activa().prefijoInstalacion.back(), '/');
  EXPECT_STREQ(plataforma::activa().nombre, "Linux");
#elif defined(__APPLE__)
  EXPECT_STREQ(plataforma::activa().nombre, "macOS");
#elif defined(_WIN32)
  EXPECT_EQ(plataforma::activa().prefijoInstalacion.back(), '\\');
  EXPECT_STREQ(plataforma::activa().nombre, "Windows");
#else
#error "which platform is active: not known for this system"
#endif
  // The identifier names a file in the folder, never a path elsewhere.
  EXPECT_EQ(plataforma::archivosCandado(plataforma::macos(), situacion("/x", {}), "../fuera").front().ruta.filename(),
            ".._fuera.lock");
  EXPECT_EQ(plataforma::archivosCandado(plataforma::macos(), situacion("/x", {}), "..").front().ruta.filename(),
            ".._.lock");
}

// Only the install-location alert asks for a platform act; macOS keeps the words it was drawn
// with, Linux asks for what a Linux user does.
TEST(Plataforma, LosTextosDeCadaPlataforma) {
  const Descripcion mac = plataforma::macos();
  EXPECT_STREQ(mac.textos.mover, "Mové Rivivu Quibel a la carpeta Aplicaciones");
  EXPECT_STREQ(mac.textos.moverInfo,
               "Para que funcione bien y arranque sola al prender la computadora, arrastrá la app a la carpeta "
               "Aplicaciones y abrila desde ahí.");
  const Descripcion linux = plataforma::linuxXdg("/usr/");
  EXPECT_STREQ(linux.textos.mover, "Instalá Rivivu Quibel");
  EXPECT_STREQ(linux.textos.moverInfo,
               "Para que funcione bien y se abra sola cada vez que entrás a tu sesión, instalá el paquete "
               "rivivu-quibel y abrila desde el menú de aplicaciones.");
}

TEST(Plataforma, LaEntradaDeAutostartCompleta) {
  EXPECT_EQ(plataforma::contenidoInicio(plataforma::linuxXdg("/usr/"), "/usr/bin/rivivu-quibel"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Rivivu Quibel\n"
            "TryExec=/usr/bin/rivivu-quibel\n"
            "Exec=env XPC_SERVICE_NAME=com.tarsen.rivivu-quibel \"/usr/bin/rivivu-quibel\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

// The Exec line of the autostart entry written for `ejecutable`.
std::string execDe(const std::string& ejecutable) {
  const std::string entrada = plataforma::contenidoInicio(plataforma::linuxXdg("/usr/"), ejecutable);
  const auto inicio = entrada.find("\nExec=");
  const auto fin = entrada.find('\n', inicio + 1);
  return entrada.substr(inicio + 6, fin - inicio - 6);
}

TEST(Plataforma, ElExecCitaLaRutaComoPidenLasEntradasDeEscritorio) {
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

TEST(Plataforma, UnaRutaQueNoCabeEnLaEntradaSeRechaza) {
  const Descripcion linux = plataforma::linuxXdg("/usr/");
  EXPECT_THROW(plataforma::contenidoInicio(linux, "/home/ana/\xFF\xFE/rq"), Error);
  EXPECT_THROW(plataforma::contenidoInicio(linux, std::string("/home/ana/\x01/rq")), Error);
  EXPECT_THROW(plataforma::contenidoInicio(linux, std::string("/home/ana/\x7F/rq")), Error);
}

TEST(Plataforma, TrasladadaEsAppTranslocationEnCualquierLugar) {
  const std::vector<std::pair<std::string, bool>> casos = {
      {"/private/var/folders/ab/AppTranslocation/1234/d/Rivivu Quibel.app", true},
      {"/Applications/AppTranslocation/", true},
      {"x/AppTranslocation/", true},
      {"/Applications/Rivivu Quibel.app", false},
      {"/private/AppTranslocation", false},  // no closing slash
      {"/private/apptranslocation/x", false},
      {"", false},
  };
  for (const Descripcion& d : {plataforma::linuxXdg("/usr"), plataforma::macos()}) {
    for (const auto& [ruta, esperado] : casos) EXPECT_EQ(plataforma::trasladada(d, ruta), esperado) << ruta;
  }
  // The running program: a build tree is never a translocated copy.
  EXPECT_FALSE(plataforma::trasladada(plataforma::activa(), aplicacion::propia().rutaBundle));
}

// Windows' description, asked on any system: the log in the local application data folder, the
// installer's two folders (letter case and separators as Windows ignores them), the marker
// argument, the Run value's command line and the Startup settings' "turned off".
Situacion enWindows(const char* ejecutable, bool carpetasConocidas) {
  Situacion s = situacion(ejecutable, {{"XPC_SERVICE_NAME", kEtiqueta}});
  // Named from UTF-8 text, as Windows' backends name them from UTF-16.
  s.casa = archivos::rutaUtf8("C:/Users/José");
  if (carpetasConocidas) {
    s.datosLocales = archivos::rutaUtf8("D:/Perfiles/José/AppData/Local");
    s.programas = archivos::rutaUtf8("C:/Program Files");
  }
  return s;
}

// A path as UTF-8 text with '/' between its parts, on any system.
std::string generica(const archivos::Ruta& ruta) {
  const std::u8string texto = ruta.generic_u8string();
  return std::string(texto.begin(), texto.end());
}

TEST(PlataformaWindows, RegistroYLugarDeInstalacion) {
  const char* propia = "C:\\Users\\José\\AppData\\Local\\Programs\\Rivivu Quibel\\rivivu-quibel.exe";
  for (const bool conocidas : {true, false}) {
    SCOPED_TRACE(conocidas ? "con las carpetas conocidas" : "sin ellas, bajo la carpeta personal");
    const Situacion s = enWindows(propia, conocidas);
    const Descripcion d = plataforma::windows(s);
    const std::string local = conocidas ? "D:/Perfiles/José/AppData/Local" : "C:/Users/José/AppData/Local";
    EXPECT_EQ(generica(plataforma::rutaRegistro(d, s)), local + "/Rivivu Quibel/RivivuQuibel.log");
    EXPECT_EQ(plataforma::iniciadoAlIniciarSesion(d, s.variables), false) << "Windows has no such variable";
    EXPECT_TRUE(plataforma::archivosCandado(d, s, kEtiqueta).empty()) << "a named mutex, not a file";
    EXPECT_STREQ(d.exclusion, "Local\\com.tarsen.rivivu-quibel");
  }
  const Descripcion d = plataforma::windows(enWindows(propia, true));
  const struct {
    const char* ejecutable;
    bool fuera;
  } filas[] = {
      {"D:\\Perfiles\\José\\AppData\\Local\\Programs\\Rivivu Quibel\\rivivu-quibel.exe", false},
      {"d:\\perfiles\\José\\appdata\\local\\PROGRAMS\\rivivu quibel\\rivivu-quibel.exe", false},
      {"D:/Perfiles/José/AppData/Local/Programs/Rivivu Quibel/rivivu-quibel.exe", false},
      {"C:\\Program Files\\Rivivu Quibel\\rivivu-quibel.exe", false},
      {"C:\\Program Files\\Rivivu Quibel\\bin\\rivivu-quibel.exe", false},
      {"C:\\Program Files\\Rivivu Quibel 2\\rivivu-quibel.exe", true},
      {"C:\\Program Files\\rivivu-quibel.exe", true},
      {"C:\\Users\\José\\Downloads\\rivivu-quibel.exe", true},
      // The per-user folder of another profile than this user's.
      {"C:\\Users\\José\\AppData\\Local\\Programs\\Rivivu Quibel\\rivivu-quibel.exe", true},
      {"rivivu-quibel.exe", true},
  };
  for (const auto& fila : filas) {
    EXPECT_EQ(plataforma::fueraDeLugar(d, plataforma::carpetaPrograma(d, fila.ejecutable)), fila.fuera)
        << fila.ejecutable;
  }
}

TEST(PlataformaWindows, ElInicioDeSesionEsUnValorDeRun) {
  const Descripcion d = plataforma::windows(enWindows("C:\\x\\rivivu-quibel.exe", true));
  EXPECT_STREQ(d.claveInicio, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_STREQ(d.claveAprobacion, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run");
  EXPECT_EQ(plataforma::contenidoInicio(d, "C:\\Users\\José\\AppData\\Local\\Programs\\Rivivu Quibel\\rivivu-quibel.exe"),
            "\"C:\\Users\\José\\AppData\\Local\\Programs\\Rivivu Quibel\\rivivu-quibel.exe\" --al-iniciar-sesion");
  // Nothing that would break the command line: a quote (no Windows path has one), control
  // characters, no path at all.
  for (const std::string& ruta : {std::string("C:\\a\"b\\rq.exe"), std::string("C:\\a\nb\\rq.exe"), std::string()}) {
    EXPECT_THROW(plataforma::contenidoInicio(d, ruta), Error) << ruta;
  }

  using Argumentos = std::vector<std::string>;
  EXPECT_TRUE(plataforma::iniciadoAlIniciarSesion(d, Argumentos{"--al-iniciar-sesion"}));
  EXPECT_FALSE(plataforma::iniciadoAlIniciarSesion(d, Argumentos{}));
  EXPECT_FALSE(plataforma::iniciadoAlIniciarSesion(d, Argumentos{"--AL-INICIAR-SESION"}));
  // Elsewhere no argument marks a start at login.
  EXPECT_FALSE(plataforma::iniciadoAlIniciarSesion(plataforma::linuxXdg("/usr"), Argumentos{"--al-iniciar-sesion"}));

  const auto bytes = [](std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); };
  const struct {
    std::string valor;
    bool apagado;
  } aprobaciones[] = {
      {"", false},
      {bytes({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {bytes({0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {bytes({0x03, 0, 0, 0, 0xd4, 0x0d, 0x43, 0x8d, 0xc8, 0x3b, 0xd9, 0x01}), true},
      {bytes({0x01}), true},
      {bytes({0x07, 0, 0, 0}), true},
  };
  for (const auto& fila : aprobaciones) EXPECT_EQ(plataforma::aprobacionApagada(fila.valor), fila.apagado);
  EXPECT_TRUE(plataforma::aprobacionApagada(plataforma::contenidoInicioApagado(d, "C:\\x\\rivivu-quibel.exe")));
}

// Windows' texts speak of what a Windows user has: nothing of a Linux package, udev or an
// applications menu, nothing of the Mac's menu bar, Applications folder or Dock.
TEST(PlataformaWindows, NingunTextoDeOtraPlataforma) {
  const plataforma::Textos& t = plataforma::windows(enWindows("C:\\x\\rq.exe", true)).textos;
  std::vector<const char*> textos = {t.mover, t.moverInfo, t.inicioListo, t.paraLeer, t.puertoDeOtroUsuario,
                                     t.puertoDeOtroPrograma, t.puertoDeAlguien, t.servicioFallido, t.sinPermiso,
                                     t.sinRegla, t.sinAcceso, t.otraSesion, t.ocupado, t.ocupadoPor};
  for (const plataforma::SegunPresencia* cada : {&t.dondeEsta, &t.inicioFallido, &t.yaFunciona}) {
    textos.insert(textos.end(), {cada->bandeja, cada->ventanaAlFrente, cada->ventanaDetras, cada->sinPantalla,
                                 cada->desconocida});
  }
  for (const char* texto : textos) {
    ASSERT_NE(texto, nullptr);
    for (const char* ajena : {"paquete", "udev", "menú de aplicaciones", "Aplicaciones", "arriba a la derecha",
                              "Dock", "Finder", "arrastrá", "lista de ventanas del escritorio"}) {
      EXPECT_EQ(std::string(texto).find(ajena), std::string::npos) << "«" << ajena << "» en: " << texto;
    }
  }
  EXPECT_NE(std::string(t.dondeEsta.bandeja).find("flecha ^ de los íconos ocultos"), std::string::npos);
}

}  // namespace
}  // namespace rq
