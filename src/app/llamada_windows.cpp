// Windows: a later start reaches the running agent through the Win32 desktop's hidden window
// (WM_COPYDATA, escritorio_win.cpp), not through a socket beside the lock: the lock is a mutex,
// with no folder to put one in. So a call here finds nobody, and the listener stays silent, as
// llamada.h says of a path that does not fit a socket.
#if !defined(_WIN32)
#error "llamada_windows.cpp is the Windows backend"
#endif

#include "app/llamada.h"

namespace rq::llamada {

bool cabe(const archivos::Ruta&) { return false; }

// The name beside the mutex, as elsewhere: a name only, where nobody listens.
std::optional<archivos::Ruta> lugar(const archivos::Ruta& candado, const std::optional<archivos::Ruta>&) {
  archivos::Ruta junto = candado;
  junto.replace_extension(".llamada");
  return junto;
}

bool socketPropio(const archivos::Ruta&) { return false; }

bool parPropio(int) { return false; }

std::optional<Presencia> llamar(const archivos::Ruta&, std::string_view, std::chrono::milliseconds) {
  return std::nullopt;
}

namespace {

class ReceptorMudo final : public Receptor {
 public:
  bool escuchando() const override { return false; }
};

}  // namespace

std::unique_ptr<Receptor> Receptor::crear(BucleEventos&, archivos::Ruta, AlLlamar) {
  return std::make_unique<ReceptorMudo>();
}

}  // namespace rq::llamada
