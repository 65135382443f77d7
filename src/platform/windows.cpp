#include "platform/windows.h"

#include <windows.h>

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

}  // namespace rq::windows
