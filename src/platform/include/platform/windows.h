// What the Windows backends share: the conversion between the program's UTF-8 texts and the
// UTF-16 that Windows' W functions take, and a Windows error's text. Only the Windows build
// compiles this (windows.cpp); nothing outside a backend file for Windows includes it.
#pragma once

#if !defined(_WIN32)
#error "platform/windows.h is for the Windows build only"
#endif

#include <string>
#include <string_view>

namespace rq::windows {

// UTF-8 to UTF-16 and back; an invalid sequence becomes U+FFFD, never an error.
std::wstring utf16(std::string_view texto);
std::string utf8(std::wstring_view texto);

// The system's text for a Windows error code (GetLastError's), without its line break, with the
// code itself: "Acceso denegado. (5)".
std::string textoDeError(unsigned long codigo);

}  // namespace rq::windows
