// The upgrade in place on the POSIX systems: execve() of the new file, and the folder watch.
#include "app/actualizacion.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/cola.h"
#include "platform/vigia_carpetas.h"

extern char** environ;

namespace rq::actualizacion {

std::string reejecutar(const std::string& ejecutable, const std::string& version) {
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

namespace {

// A file's identity and the two times the decision compares.
struct Ficha {
  dev_t dispositivo;
  ino_t nodo;
  std::timespec cambio;       // ctime: when it took its name (a rename sets it)
  std::timespec modificacion; // mtime: when it was last written or touched
};

std::optional<Ficha> ficha(const char* ruta) {
  struct stat st{};
  if (::stat(ruta, &st) != 0) return std::nullopt;
#if defined(__APPLE__)
  return Ficha{st.st_dev, st.st_ino, st.st_ctimespec, st.st_mtimespec};
#else
  return Ficha{st.st_dev, st.st_ino, st.st_ctim, st.st_mtim};
#endif
}

bool antes(const std::timespec& a, const std::timespec& b) {
  return std::tie(a.tv_sec, a.tv_nsec) < std::tie(b.tv_sec, b.tv_nsec);
}

// The file this process runs: on Linux /proc/self/exe, which follows the image even once it is
// deleted; elsewhere the installed path as it is at start.
std::optional<Ficha> imagenPropia(const std::string& ejecutable) {
#if defined(__linux__)
  (void)ejecutable;
  return ficha("/proc/self/exe");
#else
  return ficha(ejecutable.c_str());
#endif
}

}  // namespace

class Actualizador::Impl {
 public:
  explicit Impl(Entorno e)
      : entorno(std::move(e)),
        imagen(entorno.imagen.empty() ? imagenPropia(entorno.ejecutable) : ficha(entorno.imagen.c_str())) {}

  // On `cola`.
  void revisar() {
    if (!imagen) return;
    const std::optional<Ficha> nuevo = ficha(entorno.ejecutable.c_str());
    Situacion s;
    s.reemplazado = nuevo && (nuevo->dispositivo != imagen->dispositivo || nuevo->nodo != imagen->nodo);
    if (!s.reemplazado) return;
    // The file by its identity and content time: its ctime moves with every link count change
    // (the very rename that replaces it), so it cannot tell one file from another.
    const auto clave =
        std::make_tuple(nuevo->dispositivo, nuevo->nodo, nuevo->modificacion.tv_sec, nuevo->modificacion.tv_nsec);
    s.fallido = fallidos.count(clave) != 0;
    const std::optional<Ficha> marcaPaquete = ficha(entorno.sello.c_str());
    s.instalado = marcaPaquete && !antes(marcaPaquete->modificacion, nuevo->cambio);
    if (s.instalado && !s.fallido) {
      const Situacion ocupado = ocupacion(entorno.resumen(), entorno.pedidos());
      s.leyendo = ocupado.leyendo;
      s.guardada = ocupado.guardada;
      s.conectado = ocupado.conectado;
      s.pedidos = ocupado.pedidos;
    }
    switch (decidir(s)) {
      case Paso::nada: return;
      case Paso::esperar:
        // The package's postinst rewriting the stamp is a change in a watched folder that
        // starts the next check; a busy agent is looked at again a while later.
        if (s.instalado && !reintento) {
          reintento = true;
          // Never cancelled: it finds nothing to do once the new file is gone or running.
          (void)cola->despuesDe(entorno.pausa, [this] {
            reintento = false;
            revisar();
          });
        }
        return;
      case Paso::reejecutar: {
        if (entorno.anotar) entorno.anotar(lineaReinicio);
        const std::string error = entorno.reejecutar(entorno.ejecutable);
        if (entorno.anotar) entorno.anotar(lineaFallo(error));
        fallidos.insert(clave);
        return;
      }
    }
  }

  const Entorno entorno;
  const std::optional<Ficha> imagen;
  bool reintento = false;  // a check is already scheduled
  std::set<std::tuple<dev_t, ino_t, std::time_t, long>> fallidos;
  // Last, so they go first: the watcher stops posting, then the queue runs what it has.
  std::unique_ptr<ColaSerial> cola;
  std::unique_ptr<VigiaCarpetas> vigia;
};

Actualizador::Actualizador(Entorno entorno) : impl_(std::make_shared<Impl>(std::move(entorno))) {
  Impl* impl = impl_.get();
  impl->cola = std::make_unique<ColaSerial>("actualizacion", impl->entorno.reloj ? *impl->entorno.reloj : relojReal());
  impl->vigia = VigiaCarpetas::crear(
      {archivos::Ruta(impl->entorno.ejecutable).parent_path(), impl->entorno.sello.parent_path()},
      [impl] { impl->cola->async([impl] { impl->revisar(); }); });
}

std::unique_ptr<Actualizador> Actualizador::crear(Entorno entorno) {
  return std::unique_ptr<Actualizador>(new Actualizador(std::move(entorno)));
}

Actualizador::~Actualizador() {
  impl_->vigia.reset();
  impl_->cola.reset();
}

void Actualizador::revisar() {
  Impl* impl = impl_.get();
  impl->cola->async([impl] { impl->revisar(); });
}

void Actualizador::esperarCola() {
  impl_->cola->sync([] {});
}

}  // namespace rq::actualizacion
