// JSON through nlohmann-json, with the two rules the program relies on.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace rq {

// Parses bytes as standard JSON whose top level is an object or an array; anything else (a bare
// number or string, invalid JSON or UTF-8, trailing garbage) gives nothing. Numbers are read as
// JSON numbers; callers take them as double.
std::optional<nlohmann::json> leerJson(std::string_view bytes);

// Compact UTF-8 serialisation: no spaces or line breaks between tokens. Never throws: invalid
// UTF-8 in a text is replaced by U+FFFD.
std::string escribirJson(const nlohmann::json& valor);

}  // namespace rq
