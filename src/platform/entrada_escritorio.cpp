#include "platform/entrada_escritorio.h"

#include <cerrno>

#include "platform/error.h"
#include "platform/texto.h"

namespace rq {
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

std::string entradaAutostart(std::string_view nombre, std::string_view variable, std::string_view valor,
                             std::string_view ejecutable) {
  exigirRepresentable(ejecutable);
  std::string exec = "env " + std::string(variable) + "=" + std::string(valor) + " ";
  // env takes every argument that holds '=' for one more variable to set, and with no command left
  // it only prints the environment: such a path is handed to a shell as its $0, which runs it.
  if (ejecutable.find('=') != std::string_view::npos) exec += "sh -c " + citarArgumento("exec \"$0\"") + " ";
  exec += citarArgumento(ejecutable);
  // TryExec: once the program is gone (the package purged), the entry left in the user's home is
  // skipped by the session's autostart instead of failing at every login.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + std::string(nombre) + "\n"
         "TryExec=" + escaparValor(ejecutable) + "\n"
         "Exec=" + escaparValor(exec) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace rq
