#include "platform/texto.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <optional>

namespace rq {
namespace {

struct Decodificado {
  char32_t punto;
  std::size_t largo;  // bytes taken; 0 means the sequence at this position is invalid
};

// Decodes one UTF-8 sequence at `pos` (shortest form only, no surrogates, at most U+10FFFF).
// An invalid sequence reports the length of its maximal valid prefix (at least 1) as `largo`
// with punto 0xFFFFFFFF, so that it becomes a single U+FFFD.
Decodificado decodificar(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  char32_t punto;
  unsigned char min2 = 0x80, max2 = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, punto = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, punto = c & 0x0F;
    if (c == 0xE0) min2 = 0xA0;
    if (c == 0xED) max2 = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, punto = c & 0x07;
    if (c == 0xF0) min2 = 0x90;
    if (c == 0xF4) max2 = 0x8F;
  } else {
    return {0xFFFFFFFF, 1};
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (pos + i >= s.size()) return {0xFFFFFFFF, i};
    const unsigned char k = b(pos + i);
    const unsigned char lo = i == 1 ? min2 : 0x80, hi = i == 1 ? max2 : 0xBF;
    if (k < lo || k > hi) return {0xFFFFFFFF, i};
    punto = (punto << 6) | (k & 0x3F);
  }
  return {punto, n};
}

bool esEspacio(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string iso8601(Instante instante) {
  // The civil calendar of <chrono>, the same on every system (gmtime_r is POSIX's only).
  using namespace std::chrono;
  const sys_seconds segundos = floor<seconds>(instante);
  const sys_days dia = floor<days>(segundos);
  const year_month_day fecha{dia};
  const hh_mm_ss<seconds> hora{segundos - dia};
  char texto[64];
  std::snprintf(texto, sizeof texto, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(fecha.year()),
                static_cast<unsigned>(fecha.month()), static_cast<unsigned>(fecha.day()),
                static_cast<int>(hora.hours().count()), static_cast<int>(hora.minutes().count()),
                static_cast<int>(hora.seconds().count()));
  return texto;
}

std::string formatear(const char* formato, ...) {
  va_list args;
  va_start(args, formato);
  va_list copia;
  va_copy(copia, args);
  const int largo = std::vsnprintf(nullptr, 0, formato, copia);
  va_end(copia);
  std::string texto;
  if (largo > 0) {
    texto.resize(static_cast<std::size_t>(largo) + 1);
    std::vsnprintf(texto.data(), texto.size(), formato, args);
    texto.resize(static_cast<std::size_t>(largo));
  }
  va_end(args);
  return texto;
}

std::string recortar(std::string_view texto) {
  // Walk the code points once, remembering where the first and the last non-space ones are.
  std::size_t inicio = texto.size(), fin = 0;
  for (std::size_t pos = 0; pos < texto.size();) {
    const Decodificado d = decodificar(texto, pos);
    if (!esEspacio(d.punto)) {
      if (inicio == texto.size()) inicio = pos;
      fin = pos + d.largo;
    }
    pos += d.largo;
  }
  if (inicio >= fin) return {};
  return std::string(texto.substr(inicio, fin - inicio));
}

std::string minusculasAscii(std::string_view texto) {
  std::string salida(texto);
  for (char& c : salida) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return salida;
}

bool utf8Valido(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decodificado d = decodificar(bytes, pos);
    if (d.punto == 0xFFFFFFFF) return false;
    pos += d.largo;
  }
  return true;
}

std::string utf8ConReemplazo(std::string_view bytes) {
  std::string salida;
  salida.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decodificado d = decodificar(bytes, pos);
    if (d.punto == 0xFFFFFFFF) {
      salida += "\xEF\xBF\xBD";
    } else {
      salida.append(bytes.substr(pos, d.largo));
    }
    pos += d.largo;
  }
  return salida;
}

}  // namespace rq
