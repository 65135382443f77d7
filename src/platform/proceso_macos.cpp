#include <mach-o/dyld.h>
#include <pthread.h>

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/proceso.h"

namespace rq::proceso {

namespace {

std::optional<std::string> preguntarRuta() {
  std::uint32_t largo = 0;
  _NSGetExecutablePath(nullptr, &largo);  // asks for the size
  std::vector<char> ruta(largo + 1, '\0');
  if (_NSGetExecutablePath(ruta.data(), &largo) != 0) return std::nullopt;
  // The path may hold symbolic links and "..": the install-location test needs the real one.
  char real[PATH_MAX];
  if (::realpath(ruta.data(), real) == nullptr) return std::nullopt;
  return std::string(real);
}

}  // namespace

std::optional<std::string> rutaEjecutable() {
  static const std::optional<std::string> ruta = preguntarRuta();
  return ruta;
}

std::optional<std::string> carpetaTemporalPropia() {
  const std::size_t largo = ::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0);
  if (largo == 0) return std::nullopt;
  std::vector<char> ruta(largo, '\0');
  if (::confstr(_CS_DARWIN_USER_TEMP_DIR, ruta.data(), ruta.size()) == 0 || ruta[0] != '/') return std::nullopt;
  return std::string(ruta.data());
}

unsigned numeroDeUsuario() { return static_cast<unsigned>(::geteuid()); }

void nombrarEsteHilo(const std::string& nombre) {
  // Darwin names only the calling thread, up to 63 bytes.
  pthread_setname_np(nombre.substr(0, 63).c_str());
}

}  // namespace rq::proceso
