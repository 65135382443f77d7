// The process on Windows: its executable from GetModuleFileNameW, thread names through
// SetThreadDescription (Windows 10 1607 and later; debuggers and Process Explorer show them).
#if !defined(_WIN32)
#error "proceso_windows.cpp is the Windows backend"
#endif

#include <pthread.h>
#include <windows.h>

#include <vector>

#include "platform/proceso.h"
#include "platform/windows.h"

namespace rq::proceso {

namespace {

std::optional<std::string> preguntarRuta() {
  // A path may be longer than MAX_PATH: the buffer grows until the whole path fits.
  for (DWORD tamano = MAX_PATH; tamano <= 32768; tamano *= 2) {
    std::vector<wchar_t> ruta(tamano, L'\0');
    const DWORD largo = ::GetModuleFileNameW(nullptr, ruta.data(), tamano);
    if (largo == 0) return std::nullopt;
    if (largo < tamano) return windows::utf8(std::wstring_view(ruta.data(), largo));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> rutaEjecutable() {
  static const std::optional<std::string> ruta = preguntarRuta();
  return ruta;
}

std::optional<std::string> carpetaTemporalPropia() {
  // Each user's %TEMP% is under their own profile, but the environment names it: the instance
  // lock does not live in a folder there (a named mutex in the session's namespace does it).
  return std::nullopt;
}

unsigned numeroDeUsuario() { return 0; }

void nombrarEsteHilo(const std::string& nombre) {
  // winpthreads keeps its own name too (pthread_getname_np), as on the other systems.
  pthread_setname_np(pthread_self(), nombre.c_str());
  // Looked up at run time: older Windows (and some Wine versions) lack it, and then threads go
  // unnamed.
  using Nombrar = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto nombrar = [] {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel != nullptr ? reinterpret_cast<Nombrar>(
                                   reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                             : nullptr;
  }();
  if (nombrar != nullptr) nombrar(::GetCurrentThread(), windows::utf16(nombre).c_str());
}

}  // namespace rq::proceso
