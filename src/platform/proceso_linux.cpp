#include <pthread.h>

#include <filesystem>
#include <system_error>

#include "platform/proceso.h"

namespace rq::proceso {

std::optional<std::string> rutaEjecutable() {
  std::error_code error;
  const std::filesystem::path ejecutable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !ejecutable.is_absolute()) return std::nullopt;
  return ejecutable.string();
}

void nombrarEsteHilo(const std::string& nombre) {
  // The kernel keeps at most 15 bytes of a thread's name (/proc/self/task/*/comm).
  pthread_setname_np(pthread_self(), nombre.substr(0, 15).c_str());
}

}  // namespace rq::proceso
