#include "platform/plataforma.h"

#include "platform/aplicacion.h"
#include "platform/archivos.h"
#include "platform/configuracion.h"
#include "platform/error.h"
#include "platform/entrada_escritorio.h"
#include "platform/plist.h"
#include "platform/proceso.h"

namespace rq::plataforma {

namespace {

constexpr const char* kTraslado = "/AppTranslocation/";

std::optional<Ruta> absoluta(const Variables& variables, const char* nombre) {
  if (nombre == nullptr || !variables) return std::nullopt;
  const std::optional<std::string> valor = variables(nombre);
  if (!valor || !valor->starts_with('/')) return std::nullopt;
  return Ruta(*valor);
}

// Texts both platforms share, or that one platform uses in several places.
#define NO_HACE_FALTA "No hace falta abrirla de nuevo."
#define NO_SE_ABRE_SOLA "No se pudo hacer que se abra sola al entrar a tu sesión: para intentarlo de nuevo, "
#define EL_PUERTO "el puerto que Rivivu Quibel necesita para hablar con la página"
constexpr const char* kParaLeer = "Para leer el medidor, entrá a {host} en Chrome y enchufá el medidor.";
constexpr const char* kOcupado = "Otro programa está usando el medidor: cerralo para que se pueda leer";
constexpr const char* kGotaEnBandeja = "Vas a ver una gota en la bandeja del sistema, junto al reloj.";
constexpr const char* kVentanaAbierta =
    "Está abierta una ventana chica de Rivivu Quibel. Si la cerrás, se oculta: la volvés a tener adelante "
    "abriendo Rivivu Quibel de nuevo desde el menú de aplicaciones.";
constexpr const char* kEnSegundoPlano =
    "Funciona en segundo plano, sin ícono ni ventana: la página puede leer el medidor mientras siga funcionando.";
constexpr const char* kGotaArriba = "Vas a ver una gota arriba a la derecha de la pantalla, junto al reloj.";
constexpr const char* kSeAbreAlPrender = "Desde ahora se abre sola cada vez que prendés la computadora.";
constexpr const char* kYaEstaAbierta = "¿Ya está abierta? ({detalle})";
// On a Mac nothing like Linux's rule is installed: the system's own driver may hold the meter, or
// another program does; unplugging it and opening the agent again is all the user can do.
constexpr const char* kSinPermiso =
    "Sin permiso para usar el medidor: desenchufalo, volvé a enchufarlo y abrí Rivivu Quibel de nuevo";

constexpr const char* kEnSegundoPlanoYa =
    "Funciona en segundo plano, sin ícono ni ventana, y la página ya puede leer el medidor. " NO_HACE_FALTA;
constexpr const char* kYaParaTuUsuario = "Ya funciona para tu usuario en esta computadora. " NO_HACE_FALTA;
constexpr const char* kPuertoDeOtroUsuario =
    "Otro usuario de esta computadora ({usuario}) está usando " EL_PUERTO ", seguramente porque tiene Rivivu "
    "Quibel abierta en su sesión. Funciona en una sola sesión a la vez: cuando {usuario} la cierre o salga de su "
    "sesión, abrila de nuevo.";
constexpr const char* kPuertoDeOtroPrograma =
    "El programa «{programa}» está usando " EL_PUERTO ". Cerralo y abrí Rivivu Quibel de nuevo.";
constexpr const char* kPuertoDeAlguien = "Otro programa o usuario de esta computadora está usando " EL_PUERTO
                                         ". Cuando lo deje libre, abrí Rivivu Quibel de nuevo.";
constexpr const char* kServicioFallido =
    "No pudo preparar la conexión con la página. Probá abrirla de nuevo; si sigue sin iniciar, el motivo quedó "
    "anotado en su registro.";
constexpr const char* kOtraSesion =
    "Sin permiso para usar el medidor: lo tiene la sesión que está en la pantalla de la computadora, no esta. "
    "Abrí Rivivu Quibel en esa sesión";
constexpr const char* kOcupadoPor = "«{programa}» está usando el medidor: cerralo para que se pueda leer";

constexpr SegunPresencia todas(const char* texto) { return {texto, texto, texto, texto, texto}; }

// Windows' tray: the icon may be among the hidden ones, behind the arrow.
#define EN_LA_BANDEJA_DE_WINDOWS "en la bandeja del sistema, junto al reloj; si no la ves, tocá la flecha ^ de los íconos ocultos."

// "C:\Users\ana" or "C:/Users/ana" with one separator at the end, as the prefix test wants it.
std::string conSeparador(const Ruta& carpeta) {
  std::string texto = archivos::textoUtf8(carpeta);
  if (!texto.empty() && texto.back() != '\\' && texto.back() != '/') texto += '\\';
  return texto;
}

// A Windows path for the prefix test: ASCII letters in lower case, '/' as '\\'.
std::string plegada(std::string_view ruta) {
  std::string texto(ruta);
  for (char& c : texto) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
  }
  return texto;
}

std::string propiedadesLaunchd(std::string_view ejecutable, bool desactivado = false) {
  DiccionarioPlist claves{
      {"Label", std::string(configuracion::identificador)},
      {"ProgramArguments", std::vector<std::string>{std::string(ejecutable)}},
      {"RunAtLoad", true},
      {"KeepAlive", false},
      {"ProcessType", std::string("Interactive")},
  };
  if (desactivado) claves.push_back({"Disabled", true});
  return plistXml(claves);
}

}  // namespace

Descripcion linuxXdg(std::string prefijo) {
  if (prefijo.empty() || prefijo.back() != '/') prefijo += '/';
  return {
      .nombre = "Linux",
      .carpetaRegistro = {"XDG_STATE_HOME", ".local/state"},
      .archivoRegistro = "rivivu-quibel/RivivuQuibel.log",
      .carpetaInicio = {"XDG_CONFIG_HOME", ".config"},
      .archivoInicio = "autostart/com.tarsen.rivivu-quibel.desktop",
      .formatoInicio = FormatoInicio::entradaEscritorio,
      // The system folders of the XDG autostart standard: $XDG_CONFIG_DIRS, by default /etc/xdg,
      // where a package puts a system-wide entry.
      .carpetasSistema = "XDG_CONFIG_DIRS",
      .sistemaPorDefecto = "/etc/xdg",
      // The autostart entry's Exec sets it, as launchd does for its jobs.
      .variableInicio = "XPC_SERVICE_NAME",
      .prefijoInstalacion = std::move(prefijo),
      // Never happens here; the test costs nothing and keeps one rule for both.
      .traslado = kTraslado,
      .paqueteApp = false,
      // Never the shared temporary folder: another user could plant a file, a link or a socket
      // there. The fallback is the log's folder, the user's own.
      .candado = {{.variable = "XDG_RUNTIME_DIR"},
                  {.variable = "XDG_STATE_HOME", .enCasa = ".local/state", .propia = "rivivu-quibel"}},
      .pantallaFija = nullptr,
      .textos = {
          .mover = "Instalá Rivivu Quibel",
          // Installed, it starts at each login to the desktop session (not at power on).
          .moverInfo = "Para que funcione bien y se abra sola cada vez que entrás a tu sesión, instalá el "
                       "paquete rivivu-quibel y abrila desde el menú de aplicaciones.",
          // Desktops put the tray at the top or the bottom, or have none (then the window stands
          // in for it), or there is no screen at all: each text says only what is true there.
          .dondeEsta = {kGotaEnBandeja, kVentanaAbierta, kVentanaAbierta, kEnSegundoPlano,
                        "Rivivu Quibel ya funciona en esta computadora."},
          // An XDG autostart entry starts it when the user enters their desktop session.
          .inicioListo = "Desde ahora se abre sola cada vez que entrás a tu sesión.",
          .inicioFallido = {NO_SE_ABRE_SOLA "elegí «Abrir al iniciar sesión» en el menú de la gota.",
                            NO_SE_ABRE_SOLA "marcá «Abrir al iniciar sesión» en su ventana.",
                            NO_SE_ABRE_SOLA "marcá «Abrir al iniciar sesión» en su ventana.",
                            NO_SE_ABRE_SOLA "abrila en el escritorio y elegí «Abrir al iniciar sesión» en su menú "
                                          "o su ventana.",
                            NO_SE_ABRE_SOLA "elegí «Abrir al iniciar sesión» en su menú o su ventana."},
          .paraLeer = kParaLeer,
          .yaFunciona = {"Buscá el ícono de la gota en la bandeja del sistema, junto al reloj. " NO_HACE_FALTA,
                         "Su ventana ya está abierta, adelante de las demás. " NO_HACE_FALTA,
                         "Su ventana ya está abierta, aunque puede estar detrás de otras ventanas o minimizada: "
                         "buscala en la lista de ventanas del escritorio. " NO_HACE_FALTA,
                         kEnSegundoPlanoYa, kYaParaTuUsuario},
          .puertoDeOtroUsuario = kPuertoDeOtroUsuario,
          .puertoDeOtroPrograma = kPuertoDeOtroPrograma,
          .puertoDeAlguien = kPuertoDeAlguien,
          .servicioFallido = kServicioFallido,
          .sinPermiso = "Sin permiso para usar el medidor: revisá que el paquete rivivu-quibel esté instalado y "
                        "volvé a enchufar el medidor",
          .sinRegla = "Sin permiso para usar el medidor: instalá el paquete rivivu-quibel, que trae su regla de "
                      "udev, y volvé a enchufar el medidor",
          .sinAcceso = "Sin permiso para usar el medidor: desenchufalo y volvé a enchufarlo. Si sigue igual, "
                       "usalo desde la sesión que está en la pantalla de la computadora",
          .otraSesion = kOtraSesion,
          .ocupado = kOcupado,
          .ocupadoPor = kOcupadoPor,
      },
  };
}

Descripcion macos() {
  return {
      .nombre = "macOS",
      .carpetaRegistro = {nullptr, "Library/Logs"},
      .archivoRegistro = "RivivuQuibel.log",
      .carpetaInicio = {nullptr, "Library/LaunchAgents"},
      .archivoInicio = "com.tarsen.rivivu-quibel.plist",
      .formatoInicio = FormatoInicio::propiedadesLaunchd,
      // A login agent in /Library/LaunchAgents starts for every user, but a user cannot hide it
      // with a file of their own: nothing is looked up here.
      .carpetasSistema = nullptr,
      .sistemaPorDefecto = nullptr,
      // launchd sets it to the job's label for the processes it starts.
      .variableInicio = "XPC_SERVICE_NAME",
      .prefijoInstalacion = "/Applications/",
      .traslado = kTraslado,
      .paqueteApp = true,
      // The user's own temporary folder, as the system gives it (the environment may not have
      // it, or may name another folder); then $TMPDIR, which a session sets to the same one.
      .candado = {{.temporalPropio = true},
                  {.variable = "TMPDIR"},
                  {.enCasa = "Library/Application Support", .propia = "com.tarsen.rivivu-quibel"}},
      // The menu bar is always there in a user's session; over ssh, without the window server,
      // Qt falls back to offscreen and the agent runs headless.
      .pantallaFija = "cocoa;offscreen",
      // The menu bar is always there: one text wherever the agent is asked to say where it is.
      .textos = {
          .mover = "Mové Rivivu Quibel a la carpeta Aplicaciones",
          .moverInfo = "Para que funcione bien y arranque sola al prender la computadora, arrastrá la app a la "
                       "carpeta Aplicaciones y abrila desde ahí.",
          .dondeEsta = todas(kGotaArriba),
          .inicioListo = kSeAbreAlPrender,
          .inicioFallido = todas(kSeAbreAlPrender),
          .paraLeer = kParaLeer,
          .yaFunciona = todas("Buscá el ícono de la gota arriba a la derecha de la pantalla, junto al reloj. "
                              NO_HACE_FALTA),
          .puertoDeOtroUsuario = kYaEstaAbierta,
          .puertoDeOtroPrograma = kYaEstaAbierta,
          .puertoDeAlguien = kYaEstaAbierta,
          .servicioFallido = kYaEstaAbierta,
          .sinPermiso = kSinPermiso,
          .sinRegla = kSinPermiso,
          .sinAcceso = kSinPermiso,
          .otraSesion = kSinPermiso,
          .ocupado = kOcupado,
          .ocupadoPor = kOcupadoPor,
      },
  };
}

Descripcion windows(const Situacion& situacion) {
  const Ruta datosLocales = situacion.datosLocales ? *situacion.datosLocales : situacion.casa / "AppData" / "Local";
  const Ruta programas = situacion.programas ? *situacion.programas : Ruta("C:\\Program Files");
  return {
      .nombre = "Windows",
      .carpetaRegistro = {.variable = nullptr, .enCasa = "AppData/Local", .datosLocales = true},
      .archivoRegistro = "Rivivu Quibel/RivivuQuibel.log",
      // The login start is no file: a value of the Run key (claveInicio).
      .carpetaInicio = {},
      .archivoInicio = "",
      .formatoInicio = FormatoInicio::valorRegistro,
      .carpetasSistema = nullptr,
      .sistemaPorDefecto = nullptr,
      .variableInicio = nullptr,
      .claveInicio = "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
      .valorInicio = "Rivivu Quibel",
      .argumentoInicio = "--al-iniciar-sesion",
      .claveAprobacion = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run",
      // One agent per user session: "Local\\" is the session's own namespace.
      .exclusion = "Local\\com.tarsen.rivivu-quibel",
      // The per-user installer's folder, then the per-machine one.
      .prefijoInstalacion = conSeparador(datosLocales / "Programs" / "Rivivu Quibel"),
      .prefijoMaquina = conSeparador(programas / "Rivivu Quibel"),
      .rutasDeWindows = true,
      .traslado = kTraslado,
      .paqueteApp = false,
      .candado = {},
      // Explorer's notification area is there in every session with a desktop.
      .pantallaFija = nullptr,
      .textos = {
          .mover = "Instalá Rivivu Quibel",
          .moverInfo = "Para que funcione bien y se abra sola cada vez que iniciás sesión en Windows, instalala "
                       "con su instalador y abrila desde el menú Inicio.",
          .dondeEsta = {"Vas a ver una gota " EN_LA_BANDEJA_DE_WINDOWS, "Vas a ver una gota " EN_LA_BANDEJA_DE_WINDOWS,
                        "Vas a ver una gota " EN_LA_BANDEJA_DE_WINDOWS, kEnSegundoPlano,
                        "Rivivu Quibel ya funciona en esta computadora."},
          .inicioListo = "Desde ahora se abre sola cada vez que iniciás sesión en Windows.",
          .inicioFallido = todas(NO_SE_ABRE_SOLA "elegí «Abrir al iniciar sesión» en el menú de la gota."),
          .paraLeer = kParaLeer,
          .yaFunciona = {"Buscá el ícono de la gota " EN_LA_BANDEJA_DE_WINDOWS " " NO_HACE_FALTA,
                         "Buscá el ícono de la gota " EN_LA_BANDEJA_DE_WINDOWS " " NO_HACE_FALTA,
                         "Buscá el ícono de la gota " EN_LA_BANDEJA_DE_WINDOWS " " NO_HACE_FALTA,
                         kEnSegundoPlanoYa, kYaParaTuUsuario},
          .puertoDeOtroUsuario = kPuertoDeOtroUsuario,
          .puertoDeOtroPrograma = kPuertoDeOtroPrograma,
          .puertoDeAlguien = kPuertoDeAlguien,
          .servicioFallido = kServicioFallido,
          // A HID meter needs no driver and no rule: what keeps it from opening is another program
          // or another session.
          .sinPermiso = "Sin permiso para usar el medidor: desenchufalo y volvé a enchufarlo",
          .sinRegla = "Sin permiso para usar el medidor: desenchufalo y volvé a enchufarlo",
          .sinAcceso = "Sin permiso para usar el medidor: desenchufalo y volvé a enchufarlo. Si sigue igual, "
                       "usalo desde la sesión que está en la pantalla de la computadora",
          .otraSesion = kOtraSesion,
          .ocupado = kOcupado,
          .ocupadoPor = kOcupadoPor,
      },
  };
}

const Descripcion& activa() {
  // The one place that knows which platform this build is for.
#if defined(__linux__)
  static const Descripcion descripcion = linuxXdg(configuracion::prefijoInstalacion);
#elif defined(__APPLE__)
  static const Descripcion descripcion = macos();
#elif defined(_WIN32)
  static const Descripcion descripcion = windows(actual());
#else
#error "no platform description for this system"
#endif
  return descripcion;
}

const char* SegunPresencia::para(Presencia presencia) const {
  switch (presencia) {
    case Presencia::bandeja: return bandeja;
    case Presencia::ventanaAlFrente: return ventanaAlFrente;
    case Presencia::ventanaDetras: return ventanaDetras;
    case Presencia::sinPantalla: return sinPantalla;
    case Presencia::desconocida: break;
  }
  return desconocida;
}

std::string completar(std::string_view plantilla, std::string_view nombre, std::string_view valor) {
  const std::string marca = "{" + std::string(nombre) + "}";
  std::string salida;
  std::size_t desde = 0;
  for (std::size_t en; (en = plantilla.find(marca, desde)) != std::string_view::npos; desde = en + marca.size()) {
    salida.append(plantilla.substr(desde, en - desde));
    salida.append(valor);
  }
  salida.append(plantilla.substr(desde));
  return salida;
}

Situacion actual() {
  return {
      .casa = archivos::carpetaPersonal(),
      .ejecutable = proceso::rutaEjecutable(),
      .variables = [](const char* nombre) { return aplicacion::entorno(nombre); },
      .usuario = proceso::numeroDeUsuario(),
      .temporalPropio = proceso::carpetaTemporalPropia(),
      .datosLocales = archivos::carpetaDatosLocales(),
      .programas = archivos::carpetaProgramas(),
  };
}

Ruta carpeta(const Carpeta& c, const Situacion& situacion) {
  if (c.datosLocales && situacion.datosLocales) return *situacion.datosLocales;
  if (auto ruta = absoluta(situacion.variables, c.variable)) return *ruta;
  return situacion.casa / c.enCasa;
}

Ruta rutaRegistro(const Descripcion& d, const Situacion& situacion) {
  return carpeta(d.carpetaRegistro, situacion) / d.archivoRegistro;
}

Ruta rutaInicio(const Descripcion& d, const Situacion& situacion) {
  return carpeta(d.carpetaInicio, situacion) / d.archivoInicio;
}

std::vector<Ruta> rutasInicioSistema(const Descripcion& d, const Situacion& situacion) {
  std::vector<Ruta> rutas;
  std::optional<std::string> lista;
  if (d.carpetasSistema != nullptr && situacion.variables) lista = situacion.variables(d.carpetasSistema);
  std::string_view resto = lista ? std::string_view(*lista) : std::string_view();
  while (!resto.empty()) {
    const std::size_t dos = resto.find(':');
    const std::string_view una = resto.substr(0, dos);
    resto.remove_prefix(dos == std::string_view::npos ? resto.size() : dos + 1);
    // Relative entries are ignored, as the XDG base directory standard asks.
    if (una.starts_with('/')) rutas.push_back(Ruta(una) / d.archivoInicio);
  }
  if (rutas.empty() && d.sistemaPorDefecto != nullptr) rutas.push_back(Ruta(d.sistemaPorDefecto) / d.archivoInicio);
  return rutas;
}

std::string contenidoInicio(const Descripcion& d, std::string_view ejecutable) {
  switch (d.formatoInicio) {
    case FormatoInicio::entradaEscritorio:
      return entradaAutostart("Rivivu Quibel", d.variableInicio, configuracion::identificador, ejecutable);
    case FormatoInicio::propiedadesLaunchd:
      return propiedadesLaunchd(ejecutable);
    case FormatoInicio::valorRegistro: {
      // The path in quotes, as Windows' command lines want a path with spaces; a Windows path
      // cannot hold a quote, and no control character belongs in a command line.
      if (ejecutable.empty()) throw Error("inicio", 1, "no hay ruta del programa para el inicio de sesión");
      for (const char c : ejecutable) {
        if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          throw Error("inicio", 1, "la ruta del programa no cabe en una línea de comandos: " + std::string(ejecutable));
        }
      }
      return "\"" + std::string(ejecutable) + "\" " + d.argumentoInicio;
    }
  }
  return {};
}

std::string contenidoInicioApagado(const Descripcion& d, std::string_view ejecutable) {
  switch (d.formatoInicio) {
    case FormatoInicio::entradaEscritorio:
      // Hidden=true: the XDG autostart standard's "treat as deleted", for this user only.
      return contenidoInicio(d, ejecutable) + "Hidden=true\n";
    case FormatoInicio::propiedadesLaunchd:
      return propiedadesLaunchd(ejecutable, true);
    case FormatoInicio::valorRegistro:
      // The value under claveAprobacion that Windows' Startup settings write to turn it off: 0x03,
      // then when (left at zero: not known).
      return std::string("\x03", 1) + std::string(11, '\0');
  }
  return {};
}

bool iniciadoAlIniciarSesion(const Descripcion& d, const std::vector<std::string>& argumentos) {
  if (d.argumentoInicio == nullptr) return false;
  for (const std::string& argumento : argumentos) {
    if (argumento == d.argumentoInicio) return true;
  }
  return false;
}

bool aprobacionApagada(std::string_view bytes) {
  return !bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 1u) != 0;
}

bool iniciadoAlIniciarSesion(const Descripcion& d, const Variables& variables) {
  if (!variables || d.variableInicio == nullptr) return false;
  const std::optional<std::string> valor = variables(d.variableInicio);
  return valor.has_value() && *valor == configuracion::identificador;
}

std::string carpetaPrograma(const Descripcion& d, std::string_view ejecutable) {
  if (d.rutasDeWindows) {
    // Split by hand, so that the answer is the same on any system that asks.
    const std::size_t ultimo = ejecutable.find_last_of("\\/");
    return std::string(ultimo == std::string_view::npos ? std::string_view() : ejecutable.substr(0, ultimo));
  }
  const Ruta carpetaEjecutable = Ruta(ejecutable).parent_path();
  if (d.paqueteApp) {
    const Ruta contents = carpetaEjecutable.parent_path();
    const Ruta paquete = contents.parent_path();
    if (carpetaEjecutable.filename() == "MacOS" && contents.filename() == "Contents" &&
        paquete.extension() == ".app") {
      return paquete.string();
    }
  }
  // A program outside a bundle: its folder, as the main bundle of a plain tool is.
  return carpetaEjecutable.string();
}

bool trasladada(const Descripcion& d, std::string_view carpetaPrograma) {
  return carpetaPrograma.find(d.traslado) != std::string_view::npos;
}

bool fueraDeLugar(const Descripcion& d, std::string_view carpetaPrograma) {
  if (trasladada(d, carpetaPrograma)) return true;
  if (!d.rutasDeWindows) return !carpetaPrograma.starts_with(d.prefijoInstalacion);
  // The program's folder itself may come without its last separator.
  const std::string carpeta = plegada(carpetaPrograma) + "\\";
  const auto bajo = [&](const std::string& prefijo) {
    return !prefijo.empty() && carpeta.starts_with(plegada(prefijo));
  };
  return !bajo(d.prefijoInstalacion) && !bajo(d.prefijoMaquina);
}

std::vector<ArchivoCandado> archivosCandado(const Descripcion& d, const Situacion& situacion,
                                            std::string_view identificador) {
  std::string nombre(identificador);
  for (char& c : nombre) {
    if (c == '/') c = '_';
  }
  if (nombre == "." || nombre == "..") nombre += "_";
  nombre += ".lock";
  std::vector<ArchivoCandado> archivos;
  for (const LugarCandado& lugar : d.candado) {
    if (lugar.temporalPropio) {
      if (situacion.temporalPropio && situacion.temporalPropio->has_root_directory()) {
        archivos.push_back({*situacion.temporalPropio / nombre, false});
      }
    } else if (std::optional<Ruta> carpetaLugar = absoluta(situacion.variables, lugar.variable)) {
      archivos.push_back({lugar.propia != nullptr ? *carpetaLugar / lugar.propia / nombre : *carpetaLugar / nombre,
                          lugar.propia != nullptr});
    } else if (lugar.enCasa != nullptr && lugar.propia != nullptr) {
      archivos.push_back({situacion.casa / lugar.enCasa / lugar.propia / nombre, true});
    }
  }
  return archivos;
}

}  // namespace rq::plataforma
