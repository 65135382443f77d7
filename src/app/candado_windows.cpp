// The single instance on Windows: a named mutex in the session's namespace ("Local\…", the
// platform description's `exclusion`). Whoever made it is the running instance: the mutex lives
// while any process holds a handle to it, so Windows lets it go when that process ends, however
// it ends. No file and no folder: nothing is left behind, and another session (another user at
// the screen, or the same user over Remote Desktop) has a namespace of its own.
//
// A mutex of that name made by another user's program in this session (a program started with
// "Ejecutar como otro usuario") is not taken for an instance: the verdict is an error naming it.
#if !defined(_WIN32)
#error "candado_windows.cpp is the Windows backend"
#endif

#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "app/candado.h"
#include "platform/error.h"
#include "platform/windows.h"

namespace rq {
namespace {

// The mutex's name for `identificador`: the description's namespace ("Local\") and the
// identifier, whose backslashes (the namespace's separator) become '_'.
std::wstring nombreDeMutex(const plataforma::Descripcion& d, const std::string& identificador) {
  std::string espacio = "Local\\";
  if (d.exclusion != nullptr) {
    const std::string_view exclusion = d.exclusion;
    if (const std::size_t barra = exclusion.find('\\'); barra != std::string_view::npos) {
      espacio = std::string(exclusion.substr(0, barra + 1));
    }
  }
  std::string nombre = identificador;
  for (char& c : nombre) {
    if (c == '\\') c = '_';
  }
  return windows::utf16(espacio + nombre);
}

// Whether the object `h` was made by this user: its owner is this process's user, or the owner
// this process gives what it makes (an elevated process of the same user makes the
// Administrators group the owner).
bool esDeEsteUsuario(HANDLE h) {
  PSID dueno = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &dueno, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::string deQuien = dueno != nullptr ? windows::textoDeSid(dueno) : std::string();
  ::LocalFree(descriptor);
  // Windows gives every named object its maker's owner; Wine gives none, and then there is
  // nothing to tell a maker by.
  if (dueno == nullptr) return true;
  if (deQuien.empty()) return false;
  if (deQuien == windows::usuarioPropio()) return true;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD largo = 0;
  ::GetTokenInformation(token, TokenOwner, nullptr, 0, &largo);
  std::string propioPorDefecto;
  if (largo > 0) {
    std::vector<unsigned char> datos(largo);
    if (::GetTokenInformation(token, TokenOwner, datos.data(), largo, &largo)) {
      propioPorDefecto = windows::textoDeSid(reinterpret_cast<TOKEN_OWNER*>(datos.data())->Owner);
    }
  }
  ::CloseHandle(token);
  return deQuien == propioPorDefecto;
}

}  // namespace

CandadoInstancia::CandadoInstancia(plataforma::Situacion situacion, plataforma::Descripcion descripcion)
    : situacion_(std::move(situacion)), descripcion_(std::move(descripcion)) {}

// A mutex needs no folder of its own.
std::optional<plataforma::Ruta> CandadoInstancia::carpetaPropia() const { return std::nullopt; }

CandadoInstancia::~CandadoInstancia() {
  // Windows' handles fit in 32 bits (HandleToLong), so the descriptor's field holds one.
  if (fd_ >= 0) ::CloseHandle(::LongToHandle(fd_));
}

std::size_t CandadoInstancia::instancias(const std::string& identificador) {
  if (identificador.empty()) return 0;
  if (fd_ >= 0 && identificador == tomado_) return 1;
  const std::wstring nombre = nombreDeMutex(descripcion_, identificador);
  const std::string texto = windows::utf8(nombre);
  // Not inherited: a browser started through the menu must not keep the instance alive.
  HANDLE h = ::CreateMutexW(nullptr, FALSE, nombre.c_str());
  const DWORD codigo = ::GetLastError();
  if (h == nullptr) {
    throw Error("candado", static_cast<int>(codigo), "no se pudo crear el mutex " + texto + ": " +
                                                        windows::textoDeError(codigo));
  }
  if (codigo == ERROR_ALREADY_EXISTS) {
    const bool propio = esDeEsteUsuario(h);
    ::CloseHandle(h);
    if (!propio) {
      throw Error("candado", ERROR_ACCESS_DENIED, "el mutex " + texto + " es de otro usuario");
    }
    archivo_ = nombre;
    return 2;
  }
  if (fd_ >= 0) ::CloseHandle(::LongToHandle(fd_));
  fd_ = static_cast<int>(::HandleToLong(h));
  tomado_ = identificador;
  archivo_ = nombre;
  return 1;
}

}  // namespace rq
