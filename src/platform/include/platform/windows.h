// What the Windows backends share: the conversion between the program's UTF-8 texts and the
// UTF-16 that Windows' W functions take, and a Windows error's text. Only the Windows build
// compiles this (windows.cpp); nothing outside a backend file for Windows includes it.
#pragma once

#if !defined(_WIN32)
#error "platform/windows.h is for the Windows build only"
#endif

#include <optional>
#include <string>
#include <string_view>

namespace rq::windows {

// UTF-8 to UTF-16 and back; an invalid sequence becomes U+FFFD, never an error.
std::wstring utf16(std::string_view texto);
std::string utf8(std::wstring_view texto);

// The system's text for a Windows error code (GetLastError's), without its line break, with the
// code itself: "Acceso denegado. (5)".
std::string textoDeError(unsigned long codigo);

// A security identifier in its text form ("S-1-5-21-…"); empty for an invalid one.
std::string textoDeSid(void* sid);
// The user of an access token (a process's, opened with TOKEN_QUERY), as a SID's text; nothing
// when the token cannot be asked. The token is not closed here.
std::optional<std::string> usuarioDeToken(void* token);
// This process's user, as a SID's text; empty when Windows does not say.
std::string usuarioPropio();

}  // namespace rq::windows
