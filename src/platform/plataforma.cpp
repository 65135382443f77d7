#include "platform/plataforma.h"

#include <unistd.h>

#include "platform/aplicacion.h"
#include "platform/archivos.h"
#include "platform/configuracion.h"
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

constexpr SegunPresencia todas(const char* texto) { return {texto, texto, texto, texto, texto}; }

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
                         "Funciona en segundo plano, sin ícono ni ventana, y la página ya puede leer el medidor. "
                         NO_HACE_FALTA,
                         "Ya funciona para tu usuario en esta computadora. " NO_HACE_FALTA},
          .puertoDeOtroUsuario =
              "Otro usuario de esta computadora ({usuario}) está usando " EL_PUERTO ", seguramente porque "
              "tiene Rivivu Quibel abierta en su sesión. Funciona en una sola sesión a la vez: cuando "
              "{usuario} la cierre o salga de su sesión, abrila de nuevo.",
          .puertoDeOtroPrograma = "El programa «{programa}» está usando " EL_PUERTO ". Cerralo y abrí Rivivu "
                                  "Quibel de nuevo.",
          .puertoDeAlguien = "Otro programa o usuario de esta computadora está usando " EL_PUERTO ". Cuando "
                             "lo deje libre, abrí Rivivu Quibel de nuevo.",
          .servicioFallido = "No pudo preparar la conexión con la página. Probá abrirla de nuevo; si sigue sin "
                             "iniciar, el motivo quedó anotado en su registro.",
          .sinPermiso = "Sin permiso para usar el medidor: revisá que el paquete rivivu-quibel esté instalado y "
                        "volvé a enchufar el medidor",
          .sinRegla = "Sin permiso para usar el medidor: instalá el paquete rivivu-quibel, que trae su regla de "
                      "udev, y volvé a enchufar el medidor",
          .sinAcceso = "Sin permiso para usar el medidor: desenchufalo y volvé a enchufarlo. Si sigue igual, "
                       "usalo desde la sesión que está en la pantalla de la computadora",
          .otraSesion = "Sin permiso para usar el medidor: lo tiene la sesión que está en la pantalla de la "
                        "computadora, no esta. Abrí Rivivu Quibel en esa sesión",
          .ocupado = kOcupado,
          .ocupadoPor = "«{programa}» está usando el medidor: cerralo para que se pueda leer",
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
          .ocupadoPor = "«{programa}» está usando el medidor: cerralo para que se pueda leer",
      },
  };
}

const Descripcion& activa() {
  // The one place that knows which platform this build is for.
#if defined(__linux__)
  static const Descripcion descripcion = linuxXdg(configuracion::prefijoInstalacion);
#elif defined(__APPLE__)
  static const Descripcion descripcion = macos();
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
      .usuario = static_cast<unsigned>(::geteuid()),
      .temporalPropio = proceso::carpetaTemporalPropia(),
  };
}

Ruta carpeta(const Carpeta& c, const Situacion& situacion) {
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
  }
  return {};
}

bool iniciadoAlIniciarSesion(const Descripcion& d, const Variables& variables) {
  if (!variables) return false;
  const std::optional<std::string> valor = variables(d.variableInicio);
  return valor.has_value() && *valor == configuracion::identificador;
}

std::string carpetaPrograma(const Descripcion& d, std::string_view ejecutable) {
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
  return trasladada(d, carpetaPrograma) || !carpetaPrograma.starts_with(d.prefijoInstalacion);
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
      if (situacion.temporalPropio && situacion.temporalPropio->is_absolute()) {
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
