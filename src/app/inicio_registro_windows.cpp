// Windows' login start in the registry (see inicio_registro.h). The Run value is a REG_SZ; a
// REG_EXPAND_SZ one (written by hand) is read unexpanded. The Startup settings' values are
// REG_BINARY.
#if !defined(_WIN32)
#error "inicio_registro_windows.cpp is the Windows backend"
#endif

#include <windows.h>

#include <vector>

#include "inicio_registro.h"
#include "platform/error.h"
#include "platform/windows.h"

namespace rq::Inicio::registro {
namespace {

// The value's bytes, as the registry keeps them; nothing when the key or the value is missing
// or of another type.
std::optional<std::vector<unsigned char>> valor(HKEY raiz, const char* clave, const char* nombre, DWORD tipos) {
  if (clave == nullptr || nombre == nullptr) return std::nullopt;
  const std::wstring c = windows::utf16(clave), n = windows::utf16(nombre);
  for (int intento = 0; intento < 4; ++intento) {
    DWORD largo = 0;
    if (::RegGetValueW(raiz, c.c_str(), n.c_str(), tipos | RRF_NOEXPAND, nullptr, nullptr, &largo) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::vector<unsigned char> datos(largo);
    const LSTATUS r = ::RegGetValueW(raiz, c.c_str(), n.c_str(), tipos | RRF_NOEXPAND, nullptr,
                                     datos.empty() ? nullptr : datos.data(), &largo);
    if (r == ERROR_MORE_DATA) continue;  // it grew meanwhile
    if (r != ERROR_SUCCESS) return std::nullopt;
    datos.resize(largo);
    return datos;
  }
  return std::nullopt;
}

std::optional<std::string> texto(HKEY raiz, const char* clave, const char* nombre) {
  const auto datos = valor(raiz, clave, nombre, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ);
  if (!datos) return std::nullopt;
  std::wstring ancho(reinterpret_cast<const wchar_t*>(datos->data()), datos->size() / sizeof(wchar_t));
  while (!ancho.empty() && ancho.back() == L'\0') ancho.pop_back();
  return windows::utf8(ancho);
}

std::optional<std::string> bytes(HKEY raiz, const char* clave, const char* nombre) {
  const auto datos = valor(raiz, clave, nombre, RRF_RT_REG_BINARY);
  if (!datos) return std::nullopt;
  return std::string(datos->begin(), datos->end());
}

void borrar(const char* clave, const char* nombre) {
  if (clave == nullptr || nombre == nullptr) return;
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, windows::utf16(clave).c_str(), windows::utf16(nombre).c_str());
}

}  // namespace

Valores leer(const plataforma::Descripcion& d) {
  return {
      .usuario = texto(HKEY_CURRENT_USER, d.claveInicio, d.valorInicio),
      .aprobacionUsuario = bytes(HKEY_CURRENT_USER, d.claveAprobacion, d.valorInicio),
      .maquina = texto(HKEY_LOCAL_MACHINE, d.claveInicio, d.valorInicio),
      .aprobacionMaquina = bytes(HKEY_LOCAL_MACHINE, d.claveAprobacion, d.valorInicio),
  };
}

void escribir(const plataforma::Descripcion& d, const std::string& lineaDeComandos) {
  if (d.claveInicio == nullptr || d.valorInicio == nullptr) throw Error("inicio", 0, "sin valor de inicio");
  const std::wstring linea = windows::utf16(lineaDeComandos);
  const LSTATUS r = ::RegSetKeyValueW(HKEY_CURRENT_USER, windows::utf16(d.claveInicio).c_str(),
                                      windows::utf16(d.valorInicio).c_str(), REG_SZ, linea.c_str(),
                                      static_cast<DWORD>((linea.size() + 1) * sizeof(wchar_t)));
  if (r != ERROR_SUCCESS) {
    throw Error("inicio", static_cast<int>(r), std::string("no se pudo escribir el valor ") + d.valorInicio +
                                                   " de HKCU\\" + d.claveInicio + ": " +
                                                   windows::textoDeError(static_cast<unsigned long>(r)));
  }
  borrar(d.claveAprobacion, d.valorInicio);
}

void eliminar(const plataforma::Descripcion& d) {
  borrar(d.claveInicio, d.valorInicio);
  borrar(d.claveAprobacion, d.valorInicio);
}

}  // namespace rq::Inicio::registro
