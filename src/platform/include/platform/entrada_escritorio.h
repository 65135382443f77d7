// Writing the freedesktop.org desktop entry of an XDG autostart start.
#pragma once

#include <string>
#include <string_view>

namespace rq {

// An autostart entry named `nombre` whose Exec starts `ejecutable` with the environment variable
// `variable` set to `valor` (a plain word: letters, digits, '.', '-', '_'), and whose TryExec
// names `ejecutable`, so that it is skipped once the program is gone. Throws rq::Error when
// the path is not valid UTF-8 or holds a control character other than tab, line feed and
// carriage return (a desktop entry cannot carry them).
std::string entradaAutostart(std::string_view nombre, std::string_view variable, std::string_view valor,
                             std::string_view ejecutable);

}  // namespace rq
