// What differs between the platforms the agent runs on, as data: where the log and the login
// start file live and what the latter holds, how a start at login is recognised, where the agent
// must be installed, where the single-instance lock may go, and the texts that ask the user for
// a platform act.
//
// Every description (Linux, macOS, Windows) is compiled everywhere, and every question is answered by a pure function of
// a description and a Situacion (home folder, executable path, environment, user), so each
// platform's answers are tested on any machine. The program asks the active one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rq::plataforma {

using Ruta = std::filesystem::path;
// The value of one environment variable, or nothing.
using Variables = std::function<std::optional<std::string>(const char* nombre)>;

// What the program finds about itself and its user when it starts.
struct Situacion {
  Ruta casa;                              // the user's home folder
  std::optional<std::string> ejecutable;  // the running executable's full path, when known
  Variables variables;                    // the process environment
  unsigned usuario = 0;                   // the user's number (uid)
  std::optional<Ruta> temporalPropio;     // the system's per-user temporary folder, when it keeps one
  // Windows' known folders, when the system has them: the user's local application data
  // (%LOCALAPPDATA%) and the programs folder for every user (%ProgramFiles%).
  std::optional<Ruta> datosLocales{};
  std::optional<Ruta> programas{};
};

// A folder: the value of `variable` when it holds an absolute path (unset, empty or relative
// values are ignored), else `enCasa` under the home folder.
// With `datosLocales`, the user's local application data folder (Situacion::datosLocales) comes
// first.
struct Carpeta {
  const char* variable = nullptr;  // none: always under the home folder
  const char* enCasa = "";
  bool datosLocales = false;
};

enum class FormatoInicio {
  entradaEscritorio,   // an XDG autostart desktop entry
  propiedadesLaunchd,  // a launchd login agent's XML property list
  valorRegistro,       // a command line in a value of the registry's Run key (Windows)
};

// One place for the single-instance lock file (and the later starts' socket beside it): the
// folder named by `variable` when absolute; else, with `enCasa`, that folder under the home
// folder joined with `propia`, the program's own folder there, made when missing. Without
// either the place is skipped. With `temporalPropio`, the place is the system's per-user temporary
// folder (Situacion::temporalPropio), skipped when there is none. Every place must be a folder
// only this user can write.
struct LugarCandado {
  bool temporalPropio = false;
  const char* variable = nullptr;
  const char* enCasa = nullptr;
  const char* propia = nullptr;
};

// A lock file to try, and whether its folder is the program's own (made when missing).
struct ArchivoCandado {
  Ruta ruta;
  bool carpetaPropia = false;
};

// What the user has of the agent while it runs: where a text must send them to find it.
enum class Presencia {
  bandeja,          // an icon in the system tray
  ventanaAlFrente,  // the small window that stands in for the tray, brought to the front
  ventanaDetras,    // that window, which the desktop may have left behind others or minimised
  sinPantalla,      // nothing on any screen: no display
  desconocida,      // not known (the running agent did not say)
};

// One text for each Presencia.
struct SegunPresencia {
  const char* bandeja;
  const char* ventanaAlFrente;
  const char* ventanaDetras;
  const char* sinPantalla;
  const char* desconocida;

  const char* para(Presencia presencia) const;
};

// The texts that ask the user for an act of this platform, and those that say what is true on
// it. In a text, "{host}", "{detalle}", "{usuario}" and "{programa}" stand for a value given when
// it is shown.
struct Textos {
  const char* mover;      // the install-location alert: message text
  const char* moverInfo;  // and informative text

  // The welcome's body: where the agent is, then whether it starts at login (set up now, or it
  // could not be and how to turn it on), then, after a blank line, how to read the meter ({host}).
  SegunPresencia dondeEsta;
  const char* inicioListo;
  SegunPresencia inicioFallido;
  const char* paraLeer;

  // A later start's alert body, by what the running agent shows.
  SegunPresencia yaFunciona;

  // The HTTP service did not start ({detalle}: the error's own description, which only the
  // platform whose text carries it shows).
  const char* puertoDeOtroUsuario;      // another user ({usuario}) listens on the port
  const char* puertoDeOtroPrograma;     // another program of this user ({programa})
  const char* puertoDeAlguien;          // the port is taken, by whom is not known
  const char* servicioFallido;          // any other failure

  // The state line when the meter will not open.
  const char* sinPermiso;      // no permission, nothing more known
  const char* sinRegla;        // no permission, and the package's udev rule is not installed
  const char* sinAcceso;       // the rule is installed but gave nobody the device
  const char* otraSesion;      // the device was given to another user's session
  const char* ocupado;         // another program holds it, not known which
  const char* ocupadoPor;      // {programa} holds it
};

// `plantilla` with every "{nombre}" replaced by `valor`.
std::string completar(std::string_view plantilla, std::string_view nombre, std::string_view valor);

struct Descripcion {
  const char* nombre;  // "Linux", "macOS", "Windows"

  // The activity log: `archivoRegistro` under `carpetaRegistro`.
  Carpeta carpetaRegistro;
  const char* archivoRegistro;

  // The login start file: `archivoInicio` (which ends in the identifier and an extension) under
  // `carpetaInicio`, in `formatoInicio`.
  Carpeta carpetaInicio;
  const char* archivoInicio;
  FormatoInicio formatoInicio;
  // The login start the computer's administrator installs for every user, in the same format:
  // `archivoInicio` under each folder that the variable `carpetasSistema` lists (absolute paths
  // separated by ':'; unset, empty or without an absolute one: `sistemaPorDefecto`), the first
  // found. Nothing in both: the platform has none the agent knows of. A user's own file of the
  // same name overrides it, and one that is turned off hides it for that user.
  const char* carpetasSistema;
  const char* sistemaPorDefecto;

  // A start at login: this variable holds the application identifier exactly.
  const char* variableInicio;

  // Windows: the login start is the value `valorInicio` of the Run key `claveInicio` (under
  // HKEY_CURRENT_USER for this user, HKEY_LOCAL_MACHINE for every user), a command line that
  // ends in `argumentoInicio`, the mark of a start at login. Windows' Startup settings turn it
  // off with a value of the same name under `claveAprobacion` (see aprobacionApagada). The
  // single instance is the mutex `exclusion`, in the session's namespace. Nothing elsewhere.
  const char* claveInicio = nullptr;
  const char* valorInicio = nullptr;
  const char* argumentoInicio = nullptr;
  const char* claveAprobacion = nullptr;
  const char* exclusion = nullptr;

  // The install location: the program's folder begins with `prefijoInstalacion` (ends in "/")
  // and does not contain `traslado` (a translocated copy).
  std::string prefijoInstalacion;
  // A second install location (Windows: the per-machine one under Program Files); empty: none.
  std::string prefijoMaquina{};
  // Windows' paths: the prefix test ignores ASCII letter case and takes '/' for '\', as the
  // file system does.
  bool rutasDeWindows = false;
  const char* traslado;
  // The program's folder is the application bundle (".app") around Contents/MacOS/<executable>;
  // otherwise the folder that holds the executable.
  bool paqueteApp;

  // The single-instance lock: the first of these places where the lock file can be had.
  std::vector<LugarCandado> candado;

  // The Qt platform plugins to try, when the platform always has a window server for a user's
  // session; nothing: a display is there only when DISPLAY or WAYLAND_DISPLAY names one.
  const char* pantallaFija;

  Textos textos;
};

// Linux: XDG folders and autostart, installed under `prefijo` (the build's install prefix).
Descripcion linuxXdg(std::string prefijo);
// macOS: ~/Library, launchd, "/Applications/".
Descripcion macos();
// Windows: %LOCALAPPDATA%, the Run key, the installer's folders, from `situacion`'s known folders
// (without them: under the home folder, as Windows puts them by default).
Descripcion windows(const Situacion& situacion);
// The description of the platform this program was built for.
const Descripcion& activa();

// This process's situation: $HOME (else the password database), the executable's path, the
// real environment and user.
Situacion actual();

// --- Questions, as pure functions -------------------------------------------------------------

Ruta carpeta(const Carpeta& carpeta, const Situacion& situacion);
Ruta rutaRegistro(const Descripcion& d, const Situacion& situacion);
Ruta rutaInicio(const Descripcion& d, const Situacion& situacion);
// Where the system's login start may be, in order of precedence (see carpetasSistema).
std::vector<Ruta> rutasInicioSistema(const Descripcion& d, const Situacion& situacion);
// The login start file that starts `ejecutable`. Throws rq::Error when the path cannot be put in
// the file (a desktop entry cannot carry invalid UTF-8 or most control characters).
std::string contenidoInicio(const Descripcion& d, std::string_view ejecutable);
// The same file marked as turned off: the user's own file that hides the system's login start.
std::string contenidoInicioApagado(const Descripcion& d, std::string_view ejecutable);
// Whether the login start started this process: by its variable, or (Windows) by the marker
// argument among `argumentos` (the command line without the program).
bool iniciadoAlIniciarSesion(const Descripcion& d, const Variables& variables);
bool iniciadoAlIniciarSesion(const Descripcion& d, const std::vector<std::string>& argumentos);
// Whether the value that Windows' Startup settings keep for a login start (its bytes, under
// claveAprobacion) turns it off: a first byte that is odd (0x03: turned off there, followed by
// when); 0x02 or 0x06, or an empty value, leave it on.
bool aprobacionApagada(std::string_view bytes);
// The program's folder, for the install-location test ("bundle path").
std::string carpetaPrograma(const Descripcion& d, std::string_view ejecutable);
// Whether `carpetaPrograma` is a translocated copy: contains `traslado` anywhere (case-sensitive).
bool trasladada(const Descripcion& d, std::string_view carpetaPrograma);
// Whether the agent runs from where it must not: translocated, or not under the install prefix
// (a plain, case-sensitive prefix test on the whole path).
bool fueraDeLugar(const Descripcion& d, std::string_view carpetaPrograma);
// The lock files to try for `identificador`, in order. The identifier names a file in each
// folder, never a path elsewhere.
std::vector<ArchivoCandado> archivosCandado(const Descripcion& d, const Situacion& situacion,
                                            std::string_view identificador);

}  // namespace rq::plataforma
