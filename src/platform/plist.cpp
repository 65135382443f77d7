#include "platform/plist.h"

#include "platform/texto.h"

namespace rq {
namespace {

// Characters XML 1.0 allows: tab, line feed, carriage return, and U+0020 up, without the
// surrogates (impossible in valid UTF-8) and U+FFFE / U+FFFF.
bool permitidoEnXml(std::string_view caracter) {
  const auto c0 = static_cast<unsigned char>(caracter[0]);
  if (caracter.size() == 1) return c0 >= 0x20 || c0 == '\t' || c0 == '\n' || c0 == '\r';
  return caracter != "\xEF\xBF\xBE" && caracter != "\xEF\xBF\xBF";
}

void escribir(std::string& salida, const ValorPlist& valor, const std::string& sangria) {
  if (const auto* texto = std::get_if<std::string>(&valor)) {
    salida += sangria + "<string>" + escaparXml(*texto) + "</string>\n";
  } else if (const auto* booleano = std::get_if<bool>(&valor)) {
    salida += sangria + (*booleano ? "<true/>\n" : "<false/>\n");
  } else {
    salida += sangria + "<array>\n";
    for (const std::string& elemento : std::get<std::vector<std::string>>(valor)) {
      salida += sangria + "\t<string>" + escaparXml(elemento) + "</string>\n";
    }
    salida += sangria + "</array>\n";
  }
}

}  // namespace

std::string escaparXml(std::string_view texto) {
  const std::string valido = utf8ConReemplazo(texto);
  std::string salida;
  salida.reserve(valido.size());
  for (std::size_t pos = 0; pos < valido.size();) {
    // Length of this UTF-8 character (the text is valid now).
    const auto c = static_cast<unsigned char>(valido[pos]);
    const std::size_t largo = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::string_view caracter(valido.data() + pos, largo);
    pos += largo;
    if (!permitidoEnXml(caracter)) {
      salida += "\xEF\xBF\xBD";
      continue;
    }
    switch (caracter[0]) {
      case '&': salida += "&amp;"; break;
      case '<': salida += "&lt;"; break;
      case '>': salida += "&gt;"; break;
      case '"': salida += "&quot;"; break;
      case '\'': salida += "&apos;"; break;
      default: salida += caracter;
    }
  }
  return salida;
}

std::string plistXml(const DiccionarioPlist& diccionario) {
  std::string salida =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [clave, valor] : diccionario) {
    salida += "\t<key>" + escaparXml(clave) + "</key>\n";
    escribir(salida, valor, "\t");
  }
  salida += "</dict>\n</plist>\n";
  return salida;
}

}  // namespace rq
