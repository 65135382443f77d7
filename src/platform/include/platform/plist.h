// Writing XML property lists (version 1.0) of the few kinds of value the program stores.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rq {

// A value in a property-list dictionary: a text, a boolean or an array of texts.
using ValorPlist = std::variant<std::string, bool, std::vector<std::string>>;
// A dictionary; entries are written in this order.
using DiccionarioPlist = std::vector<std::pair<std::string, ValorPlist>>;

// The whole document: XML declaration, DOCTYPE, <plist version="1.0"> and the dictionary.
std::string plistXml(const DiccionarioPlist& diccionario);

// Escapes &, <, >, " and ' for XML text and attribute values. Bytes that are not valid UTF-8 or
// are characters XML 1.0 cannot carry become U+FFFD, so the output is always well-formed.
std::string escaparXml(std::string_view texto);

}  // namespace rq
