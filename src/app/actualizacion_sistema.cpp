// The upgrade in place, system by system. Where no branch below watches, no Actualizador is made
// and nothing of the upgrade runs.
#include "actualizacion_sistema.h"

#include "app/por_plataforma.h"

#if defined(__linux__)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;
#elif defined(__APPLE__) || defined(_WIN32)
#else
#error "¿Cómo llega una versión nueva del agente a este sistema?"
#endif

namespace rq::actualizacion::sistema {

#if defined(__linux__)

// dpkg writes the new executable beside the old one and renames it over it; the running image
// lives on, deleted, and /proc/self/exe still names it.
static_assert(porPlataforma::reglas(porPlataforma::Plataforma::gnuLinux).actualizacionEnSitio);

namespace {
std::int64_t nanosegundos(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }
}  // namespace

std::optional<Ficha> ficha(const std::string& ruta) {
  struct stat st {};
  if (::stat(ruta.c_str(), &st) != 0) return std::nullopt;
  return Ficha{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), nanosegundos(st.st_ctim),
               nanosegundos(st.st_mtim)};
}

std::optional<Ficha> imagenPropia() { return ficha("/proc/self/exe"); }

std::string reejecutar(const std::string& ejecutable, const char* marca, const std::string& version) {
  const std::string prefijo = std::string(marca) + "=";
  std::vector<std::string> variables;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(prefijo)) variables.emplace_back(*e);
  }
  variables.push_back(prefijo + version);
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string ruta = ejecutable;
  char* argv[] = {ruta.data(), nullptr};
  // The calling thread's signal mask passes to the new image: it must start as a fresh one does.
  sigset_t todas;
  sigset_t antes;
  ::sigemptyset(&todas);
  ::pthread_sigmask(SIG_SETMASK, &todas, &antes);
  ::execve(ruta.c_str(), argv, envp.data());
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &antes, nullptr);
  return std::strerror(error);
}

#elif defined(__APPLE__) || defined(_WIN32)

// macOS: an upgrade is a new bundle copied over the old one; the agent takes it at the next login
// or when the user quits and opens it again (docs/macos.md). Windows: how an upgrade reaches a
// running agent is the installer's to say. Nothing here watches on either.
static_assert(!porPlataforma::reglas(porPlataforma::Plataforma::macos).actualizacionEnSitio);
static_assert(!porPlataforma::reglas(porPlataforma::Plataforma::windows).actualizacionEnSitio);
std::optional<Ficha> ficha(const std::string&) { return std::nullopt; }
std::optional<Ficha> imagenPropia() { return std::nullopt; }
std::string reejecutar(const std::string&, const char*, const std::string&) {
  return "este sistema no reinicia el agente en su lugar";
}

#endif

}  // namespace rq::actualizacion::sistema
