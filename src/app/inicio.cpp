#include "app/inicio.h"

#include <cerrno>
#include <string_view>

#include "platform/aplicacion.h"
#include "platform/configuracion.h"
#include "platform/error.h"
#include "platform/plist.h"
#include "platform/texto.h"

namespace rq::Inicio {

static_assert(std::string_view(etiqueta) == std::string_view(configuracion::identificador),
              "the login label is the application identifier");

namespace {

// One argument of an Exec line, quoted as freedesktop.org desktop entries ask: inside double
// quotes, '"', '`', '$' and '\' take a backslash; '%' is doubled so it is never a field code.
std::string citarArgumento(std::string_view argumento) {
  std::string salida = "\"";
  for (const char c : argumento) {
    switch (c) {
      case '"': case '`': case '$': case '\\': salida += '\\'; salida += c; break;
      case '%': salida += "%%"; break;
      default: salida += c;
    }
  }
  return salida + "\"";
}

// The general escapes of a string value, applied after the quoting: '\' as "\\", and the three
// control characters a value may carry as "\n", "\t", "\r".
std::string escaparValor(std::string_view valor) {
  std::string salida;
  for (const char c : valor) {
    switch (c) {
      case '\\': salida += "\\\\"; break;
      case '\n': salida += "\\n"; break;
      case '\t': salida += "\\t"; break;
      case '\r': salida += "\\r"; break;
      default: salida += c;
    }
  }
  return salida;
}

void exigirRepresentable(std::string_view ruta) {
  if (!utf8Valido(ruta)) {
    throw Error("inicio", EILSEQ, "la ruta del programa no es UTF-8 válido: no cabe en la entrada de inicio");
  }
  for (const char c : ruta) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7F) {
      throw Error("inicio", EINVAL, "la ruta del programa tiene un carácter de control: no cabe en la entrada de inicio");
    }
  }
}

}  // namespace

archivos::Ruta plist() {
  return archivos::carpetaConfig() / "autostart" / (std::string(etiqueta) + ".desktop");
}

archivos::Ruta rutaLaunchd() {
  return archivos::carpetaPersonal() / "Library" / "LaunchAgents" / (std::string(etiqueta) + ".plist");
}

bool activo() { return archivos::existe(plist()); }

void activar() { activar(aplicacion::propia().rutaEjecutable); }

void activar(const std::optional<std::string>& ejecutable) {
  if (!ejecutable.has_value() || ejecutable->empty()) return;
  const std::string contenido = entradaAutostart(*ejecutable);
  const archivos::Ruta ruta = plist();
  archivos::crearCarpetas(ruta.parent_path());
  archivos::escribirPlano(ruta, contenido);
}

void desactivar() noexcept {
  try {
    archivos::eliminar(plist());
  } catch (...) {
    // A file that is already gone, or cannot be removed, shows as the check mark it gives.
  }
}

bool trasladada() { return trasladada(aplicacion::propia().rutaBundle); }

bool trasladada(std::string_view rutaBundle) {
  return rutaBundle.find("/AppTranslocation/") != std::string_view::npos;
}

std::string entradaAutostart(std::string_view ejecutable) {
  exigirRepresentable(ejecutable);
  std::string exec = std::string("env XPC_SERVICE_NAME=") + etiqueta + " ";
  // env takes every argument that holds '=' for one more variable to set, and with no command left
  // it only prints the environment: such a path is handed to a shell as its $0, which runs it.
  if (ejecutable.find('=') != std::string_view::npos) exec += "sh -c " + citarArgumento("exec \"$0\"") + " ";
  exec += citarArgumento(ejecutable);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Rivivu Quibel\n"
         "Exec=" + escaparValor(exec) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string propiedadesLaunchd(std::string_view ejecutable) {
  return plistXml({
      {"Label", std::string(etiqueta)},
      {"ProgramArguments", std::vector<std::string>{std::string(ejecutable)}},
      {"RunAtLoad", true},
      {"KeepAlive", false},
      {"ProcessType", std::string("Interactive")},
  });
}

}  // namespace rq::Inicio
