#include "platform/aplicacion.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/configuracion.h"
#include "platform/plataforma.h"
#include "platform/proceso.h"

namespace rq::aplicacion {

Informacion propia() {
  Informacion info;
  if (std::string_view(configuracion::version).size() > 0) info.versionCorta = configuracion::version;
  info.identificador = configuracion::identificador;
  info.rutaEjecutable = proceso::rutaEjecutable();
  if (info.rutaEjecutable) info.rutaBundle = plataforma::carpetaPrograma(plataforma::activa(), *info.rutaEjecutable);
  return info;
}

std::optional<std::string> entorno(const char* nombre) {
  const char* valor = std::getenv(nombre);
  if (valor == nullptr) return std::nullopt;
  return std::string(valor);
}

namespace {

std::mutex& mutexArgumentos() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& argumentosGuardados() {
  static std::vector<std::string> guardados;
  return guardados;
}

}  // namespace

void fijarArgumentos(std::vector<std::string> argumentos) {
  std::lock_guard cerrojo(mutexArgumentos());
  argumentosGuardados() = std::move(argumentos);
}

std::vector<std::string> argumentos() {
  std::lock_guard cerrojo(mutexArgumentos());
  return argumentosGuardados();
}

void quitarDelEntorno(const char* nombre) {
#if defined(__linux__) || defined(__APPLE__)
  ::unsetenv(nombre);
#elif defined(_WIN32)
  // An empty value takes the variable out, in the C runtime's copy and in Windows' own.
  ::_putenv_s(nombre, "");
#else
#error "taking a variable out of the environment: not known for this system"
#endif
}

}  // namespace rq::aplicacion
