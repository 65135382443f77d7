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

std::string propiedadesLaunchd(std::string_view ejecutable) {
  return plistXml({
      {"Label", std::string(configuracion::identificador)},
      {"ProgramArguments", std::vector<std::string>{std::string(ejecutable)}},
      {"RunAtLoad", true},
      {"KeepAlive", false},
      {"ProcessType", std::string("Interactive")},
  });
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
      .textos = {"Instalá Rivivu Quibel",
                 "Para que funcione bien y arranque sola al prender la computadora, instalá el paquete "
                 "y abrila desde el menú de aplicaciones."},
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
      .textos = {"Mové Rivivu Quibel a la carpeta Aplicaciones",
                 "Para que funcione bien y arranque sola al prender la computadora, arrastrá la app a la "
                 "carpeta Aplicaciones y abrila desde ahí."},
  };
}

const Descripcion& activa() {
  // The one place that knows which platform this build is for.
#if defined(__APPLE__)
  static const Descripcion descripcion = macos();
#else
  static const Descripcion descripcion = linuxXdg(configuracion::prefijoInstalacion);
#endif
  return descripcion;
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

std::string contenidoInicio(const Descripcion& d, std::string_view ejecutable) {
  switch (d.formatoInicio) {
    case FormatoInicio::entradaEscritorio:
      return entradaAutostart("Rivivu Quibel", d.variableInicio, configuracion::identificador, ejecutable);
    case FormatoInicio::propiedadesLaunchd:
      return propiedadesLaunchd(ejecutable);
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
