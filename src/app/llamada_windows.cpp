// Windows: a later start reaches the running agent through the Win32 desktop's hidden window
// (WM_COPYDATA, escritorio_win.cpp), not through a socket beside the lock: the lock is a mutex,
// with no folder to put one in. So there is never a place for the socket here, a call finds
// nobody, and the listener stays silent, as llamada.h says of a path that does not fit.
#if !defined(_WIN32)
#error "llamada_windows.cpp is the Windows backend"
#endif

#include "app/llamada.h"

namespace rq::llamada {

bool cabe(const archivos::Ruta&) { return false; }

std::optional<archivos::Ruta> lugar(const archivos::Ruta&, const std::optional<archivos::Ruta>&) {
  return std::nullopt;
}

bool socketPropio(const archivos::Ruta&) { return false; }

bool parPropio(int) { return false; }

std::optional<Presencia> llamar(const archivos::Ruta&, std::string_view, std::chrono::milliseconds) {
  return std::nullopt;
}

Escucha::Escucha(archivos::Ruta ruta, AlLlamar alLlamar) : ruta_(std::move(ruta)), alLlamar_(std::move(alLlamar)) {}

Escucha::~Escucha() = default;

void Escucha::atender() {}

}  // namespace rq::llamada
