#include "platform/windows.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

namespace rq::windows {

std::wstring utf16(std::string_view texto) {
  if (texto.empty()) return {};
  const int largo = ::MultiByteToWideChar(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), nullptr, 0);
  std::wstring ancho(static_cast<std::size_t>(largo), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), ancho.data(), largo);
  return ancho;
}

std::string utf8(std::wstring_view texto) {
  if (texto.empty()) return {};
  const int largo = ::WideCharToMultiByte(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), nullptr, 0,
                                          nullptr, nullptr);
  std::string angosto(static_cast<std::size_t>(largo), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), angosto.data(), largo, nullptr,
                        nullptr);
  return angosto;
}

std::string textoDeError(unsigned long codigo) {
  wchar_t* mensaje = nullptr;
  const DWORD largo = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, codigo,
      0, reinterpret_cast<wchar_t*>(&mensaje), 0, nullptr);
  std::wstring texto = largo > 0 && mensaje != nullptr ? std::wstring(mensaje, largo) : L"error de Windows";
  if (mensaje != nullptr) ::LocalFree(mensaje);
  while (!texto.empty() && (texto.back() == L'\n' || texto.back() == L'\r' || texto.back() == L' ')) texto.pop_back();
  return utf8(texto) + " (" + std::to_string(codigo) + ")";
}

std::string textoDeSid(void* sid) {
  wchar_t* texto = nullptr;
  if (sid == nullptr || !::IsValidSid(sid) || !::ConvertSidToStringSidW(sid, &texto)) return {};
  std::string resultado = utf8(texto);
  ::LocalFree(texto);
  return resultado;
}

std::optional<std::string> usuarioDeToken(void* token) {
  DWORD largo = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &largo);
  if (largo == 0) return std::nullopt;
  std::vector<unsigned char> datos(largo);
  if (!::GetTokenInformation(token, TokenUser, datos.data(), largo, &largo)) return std::nullopt;
  std::string sid = textoDeSid(reinterpret_cast<TOKEN_USER*>(datos.data())->User.Sid);
  if (sid.empty()) return std::nullopt;
  return sid;
}

std::string usuarioPropio() {
  static const std::string propio = [] {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
    std::string sid = usuarioDeToken(token).value_or("");
    ::CloseHandle(token);
    return sid;
  }();
  return propio;
}

}  // namespace rq::windows
