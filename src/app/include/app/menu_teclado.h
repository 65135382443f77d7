// How the status menu's lines read where a menu is worked with the keyboard by access keys (the
// underlined letter of Windows menus, "&" in a title) rather than by the command-key shortcuts
// of macOS, and the text of a notification-area icon's tip. Pure functions of the lines, so the
// Win32 shell's choices are tested on any machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/decisiones.h"

namespace rq::teclado {

// Each line's access key, in order: only lines that do something get one (the information lines
// and separators get none), each the first letter of a word of its title that no earlier line
// took, else its first letter that none took, else none. Letters are compared without case
// (ASCII letters only: an accented letter is never a key).
std::vector<std::optional<char>> teclasDeAcceso(const std::vector<LineaMenu>& lineas);

// `titulo` as a menu title: every "&" doubled (a state message is shown as it is), and a single
// "&" before the first occurrence of `tecla` that teclasDeAcceso() chose (word-initial first).
std::string conTecla(std::string_view titulo, std::optional<char> tecla);

// The icon's tip: the name, and below it the description (the reader's message) when there is
// one that is not the name itself. Cut to `maximo` UTF-16 code units without splitting a
// character, an ellipsis ending a cut one (the shell's field holds 127).
std::string textoAyuda(std::string_view nombre, std::string_view descripcion, std::size_t maximo = 127);

}  // namespace rq::teclado
