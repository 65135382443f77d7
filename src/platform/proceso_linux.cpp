#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/proceso.h"
#include "platform/proceso_linux.h"

namespace rq::proceso {

std::optional<std::string> ejecutableDeEnlace(const std::filesystem::path& enlace) {
  std::error_code error;
  const std::filesystem::path leido = std::filesystem::read_symlink(enlace, error);
  if (error) return std::nullopt;
  const std::filesystem::path ejecutable(sinMarcaDeBorrado(leido.native()));
  if (!ejecutable.is_absolute()) return std::nullopt;
  return ejecutable.string();
}

std::optional<std::string> rutaEjecutable() {
  static const std::optional<std::string> ruta = ejecutableDeEnlace("/proc/self/exe");
  return ruta;
}

std::optional<std::string> carpetaTemporalPropia() {
  // The shared /tmp is no user's own; the runtime folder ($XDG_RUNTIME_DIR) stands in for it.
  return std::nullopt;
}

unsigned numeroDeUsuario() { return static_cast<unsigned>(::geteuid()); }

void nombrarEsteHilo(const std::string& nombre) {
  // The kernel keeps at most 15 bytes of a thread's name (/proc/self/task/*/comm).
  pthread_setname_np(pthread_self(), nombre.substr(0, 15).c_str());
}

}  // namespace rq::proceso
