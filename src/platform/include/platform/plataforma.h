// What differs between the platforms the agent runs on, as data: where the log and the login
// start file live and what the latter holds, how a start at login is recognised, where the agent
// must be installed, where the single-instance lock may go, and the texts that ask the user for
// a platform act.
//
// Both descriptions are compiled everywhere, and every question is answered by a pure function of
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
};

// A folder: the value of `variable` when it holds an absolute path (unset, empty or relative
// values are ignored), else `enCasa` under the home folder.
struct Carpeta {
  const char* variable = nullptr;  // none: always under the home folder
  const char* enCasa = "";
};

enum class FormatoInicio {
  entradaEscritorio,   // an XDG autostart desktop entry
  propiedadesLaunchd,  // a launchd login agent's XML property list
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
  SegunPresencia inicioListo;
  SegunPresencia inicioFallido;
  const char* paraLeer;

  // A later start's alert body, by what the running agent shows; from a start without a display,
  // which sees nothing of it, `yaFuncionaSinPantalla` (the running agent's presence not known:
  // yaFunciona.desconocida).
  SegunPresencia yaFunciona;
  const char* yaFuncionaSinPantalla;

  // The HTTP service did not start ({detalle}: the error's own description, which only the
  // platform whose text carries it shows).
  const char* puertoDeOtroUsuario;      // another user's ({usuario}) agent of this program listens
  const char* puertoDeProgramaAjeno;    // another user's ({usuario}) program, not this one
  const char* puertoDeRoot;             // a program of the administrator (root), not this one
  const char* puertoDeUsuario;          // another user ({usuario}), not known with what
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
  const char* nombre;  // "Linux", "macOS"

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

  // A start at login: this variable holds the application identifier exactly, or the command
  // line holds `argumentoInicio` (nothing: the platform marks none that way).
  const char* variableInicio;
  const char* argumentoInicio = nullptr;

  // The install location: the program's folder begins with `prefijoInstalacion` (ends in "/")
  // and does not contain `traslado` (a translocated copy).
  std::string prefijoInstalacion;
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
// Whether the login start started this process: by its variable, or by the marker argument
// among `argumentos` (the command line without the program).
bool iniciadoAlIniciarSesion(const Descripcion& d, const Variables& variables);
bool iniciadoAlIniciarSesion(const Descripcion& d, const std::vector<std::string>& argumentos);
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
