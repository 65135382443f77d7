#include "platform/entrada_escritorio.h"

#include <cerrno>
#include <optional>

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

std::string entradaAutostart(std::string_view nombre, std::string_view ejecutable, std::string_view argumento) {
  exigirRepresentable(ejecutable);
  // The launchers check the Exec line's program before they run it, on the line as written, where
  // a '%' of the path is still doubled: they would find no such program and skip the entry. Such
  // a path is handed to a shell as its $0, which runs it.
  const std::string exec =
      ejecutable.find('%') == std::string_view::npos
          ? citarArgumento(ejecutable) + " " + std::string(argumento)
          : "sh -c " + citarArgumento("exec \"$0\" " + std::string(argumento)) + " " + citarArgumento(ejecutable);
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

namespace rq {
namespace {

std::string_view sinBlancos(std::string_view s) {
  const auto blanco = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blanco(s.front())) s.remove_prefix(1);
  while (!s.empty() && (blanco(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls `cada` with each key and value of the [Desktop Entry] group, in order.
template <typename F>
void porClave(std::string_view texto, F cada) {
  bool enGrupo = false;
  while (!texto.empty()) {
    const std::size_t fin = texto.find('\n');
    const std::string_view linea = sinBlancos(texto.substr(0, fin));
    texto.remove_prefix(fin == std::string_view::npos ? texto.size() : fin + 1);
    if (linea.empty() || linea.front() == '#') continue;
    if (linea.front() == '[') {
      enGrupo = linea == "[Desktop Entry]";
      continue;
    }
    const std::size_t igual = linea.find('=');
    if (!enGrupo || igual == std::string_view::npos) continue;
    cada(sinBlancos(linea.substr(0, igual)), sinBlancos(linea.substr(igual + 1)));
  }
}

}  // namespace

bool autostartApagado(std::string_view texto) {
  // The last line of a key wins, as in GLib.
  std::optional<bool> oculta;
  std::optional<bool> habilitada;
  porClave(texto, [&](std::string_view clave, std::string_view valor) {
    std::optional<bool> logico;
    if (valor == "true" || valor == "1") logico = true;
    if (valor == "false" || valor == "0") logico = false;
    if (clave == "Hidden") oculta = logico;
    if (clave == "X-GNOME-Autostart-enabled") habilitada = logico;
  });
  return oculta.value_or(false) || !habilitada.value_or(true);
}

std::optional<std::string> autostartTryExec(std::string_view texto) {
  std::optional<std::string> programa;
  porClave(texto, [&](std::string_view clave, std::string_view valor) {
    if (clave != "TryExec") return;
    // The string escapes of a value: \\, \s, \n, \t, \r.
    std::string sinEscapes;
    for (std::size_t i = 0; i < valor.size(); ++i) {
      if (valor[i] != '\\' || i + 1 == valor.size()) {
        sinEscapes += valor[i];
        continue;
      }
      switch (valor[++i]) {
        case 's': sinEscapes += ' '; break;
        case 'n': sinEscapes += '\n'; break;
        case 't': sinEscapes += '\t'; break;
        case 'r': sinEscapes += '\r'; break;
        default: sinEscapes += valor[i];
      }
    }
    programa = std::move(sinEscapes);
  });
  if (programa && programa->empty()) return std::nullopt;
  return programa;
}

}  // namespace rq
