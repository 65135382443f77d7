// Text helpers: ISO 8601 time stamps, printf-style formatting, trimming and UTF-8 handling.
#pragma once

#include <string>
#include <string_view>

#include "platform/reloj.h"

namespace rq {

// The instant in UTC to the second, as YYYY-MM-DDThh:mm:ssZ (fractions are dropped).
std::string iso8601(Instante instante);

// printf-style formatting into a string ("%.1f", "%d", ...); checked by the compiler.
std::string formatear(const char* formato, ...) __attribute__((format(printf, 1, 2)));

// Removes leading and trailing horizontal tabs and Unicode space separators (general category
// Zs: U+0020, U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000) from UTF-8 text.
// Anything that is not valid UTF-8 is never a space and stays.
std::string recortar(std::string_view texto);

// ASCII letters to lower case; every other byte unchanged.
std::string minusculasAscii(std::string_view texto);

bool utf8Valido(std::string_view bytes);
// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD.
std::string utf8ConReemplazo(std::string_view bytes);

}  // namespace rq
