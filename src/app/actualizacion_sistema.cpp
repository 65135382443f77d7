// The upgrade in place, system by system. Where no branch below watches, no Actualizador is made
// and nothing of the upgrade runs.
#include "actualizacion_sistema.h"

#include "app/por_plataforma.h"

#if defined(__linux__)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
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

namespace {
// This process's environment without `marca` (and without `variableEscucha`, when given).
std::vector<std::string> entornoSin(const char* marca, const char* variableEscucha = nullptr) {
  const std::string prefijo = std::string(marca) + "=";
  const std::string prefijoEscucha = variableEscucha ? std::string(variableEscucha) + "=" : std::string();
  std::vector<std::string> variables;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with(prefijo)) continue;
    if (!prefijoEscucha.empty() && v.starts_with(prefijoEscucha)) continue;
    variables.emplace_back(v);
  }
  return variables;
}

std::vector<char*> punteros(std::vector<std::string>& variables) {
  std::vector<char*> p;
  for (std::string& v : variables) p.push_back(v.data());
  p.push_back(nullptr);
  return p;
}
}  // namespace

std::string reejecutar(const std::string& ejecutable, const char* marca, const std::string& version,
                       std::optional<sockets::Nativo> escucha, const char* variableEscucha) {
  std::vector<std::string> variables = entornoSin(marca, variableEscucha);
  variables.push_back(std::string(marca) + "=" + version);
  if (escucha) {
    if (const std::error_code error = sockets::heredable(*escucha, true)) return error.message();
    variables.push_back(std::string(variableEscucha) + "=" + std::to_string(*escucha));
  }
  std::vector<char*> envp = punteros(variables);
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
  if (escucha) (void)sockets::heredable(*escucha, false);
  return std::strerror(error);
}

std::optional<sockets::Nativo> tomarHeredada(const char* variable) {
  const char* valor = std::getenv(variable);
  if (valor == nullptr) return std::nullopt;
  const std::string_view texto(valor);
  int numero = -1;
  const auto [fin, error] = std::from_chars(texto.data(), texto.data() + texto.size(), numero);
  const bool bien = error == std::errc() && fin == texto.data() + texto.size() && numero > STDERR_FILENO;
  ::unsetenv(variable);
  if (!bien) return std::nullopt;
  return numero;
}

Respuesta preguntarVersion(const std::string& ejecutable, const char* marca, double limite) {
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) return {false, std::string("no se pudo abrir una tubería: ") + std::strerror(errno)};
  posix_spawn_file_actions_t acciones;
  ::posix_spawn_file_actions_init(&acciones);
  ::posix_spawn_file_actions_addopen(&acciones, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&acciones, tubo[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&acciones, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t atributos;
  ::posix_spawnattr_init(&atributos);
  // The child starts with every signal let through and at their defaults, as a fresh start does.
  sigset_t ninguna;
  sigset_t todas;
  ::sigemptyset(&ninguna);
  ::sigfillset(&todas);
  ::posix_spawnattr_setsigmask(&atributos, &ninguna);
  ::posix_spawnattr_setsigdefault(&atributos, &todas);
  ::posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> variables = entornoSin(marca);
  std::vector<char*> envp = punteros(variables);
  std::string ruta = ejecutable;
  std::string opcion = "--version";
  char* argv[] = {ruta.data(), opcion.data(), nullptr};
  pid_t hijo = -1;
  const int lanzado = ::posix_spawn(&hijo, ruta.c_str(), &acciones, &atributos, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&acciones);
  ::posix_spawnattr_destroy(&atributos);
  ::close(tubo[1]);
  if (lanzado != 0) {
    ::close(tubo[0]);
    return {false, std::string("no arranca: ") + std::strerror(lanzado)};
  }
  const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(limite);
  const auto queda = [&fin] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  };
  std::string salida;
  bool cerrada = false;
  while (!cerrada && queda() > 0 && salida.size() < 4096) {
    pollfd p{tubo[0], POLLIN, 0};
    const int listo = ::poll(&p, 1, queda());
    if (listo < 0 && errno == EINTR) continue;
    if (listo <= 0) break;
    char trozo[512];
    const ssize_t n = ::read(tubo[0], trozo, sizeof trozo);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      cerrada = true;
    } else {
      salida.append(trozo, static_cast<std::size_t>(n));
    }
  }
  ::close(tubo[0]);
  int estado = 0;
  pid_t terminado = 0;
  while ((terminado = ::waitpid(hijo, &estado, WNOHANG)) == 0 && queda() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (terminado != hijo) {
    ::kill(hijo, SIGKILL);
    ::waitpid(hijo, &estado, 0);
    return {false, "no respondió en " + std::to_string(static_cast<int>(limite * 1000)) + " ms"};
  }
  if (WIFSIGNALED(estado)) return {false, std::string("terminó por la señal ") + ::strsignal(WTERMSIG(estado))};
  if (!WIFEXITED(estado) || WEXITSTATUS(estado) != 0) {
    return {false, "terminó con el código " + std::to_string(WIFEXITED(estado) ? WEXITSTATUS(estado) : -1)};
  }
  return {true, salida};
}

#elif defined(__APPLE__) || defined(_WIN32)

// macOS: an upgrade is a new bundle copied over the old one; the agent takes it at the next login
// or when the user quits and opens it again (docs/macos.md). Windows: how an upgrade reaches a
// running agent is the installer's to say. Nothing here watches on either.
static_assert(!porPlataforma::reglas(porPlataforma::Plataforma::macos).actualizacionEnSitio);
static_assert(!porPlataforma::reglas(porPlataforma::Plataforma::windows).actualizacionEnSitio);
std::optional<Ficha> ficha(const std::string&) { return std::nullopt; }
std::optional<Ficha> imagenPropia() { return std::nullopt; }
std::string reejecutar(const std::string&, const char*, const std::string&, std::optional<sockets::Nativo>, const char*) {
  return "este sistema no reinicia el agente en su lugar";
}
std::optional<sockets::Nativo> tomarHeredada(const char*) { return std::nullopt; }
Respuesta preguntarVersion(const std::string&, const char*, double) {
  return {false, "este sistema no reinicia el agente en su lugar"};
}

#endif

}  // namespace rq::actualizacion::sistema
