#include "app/actualizacion.h"

#include <fstream>
#include <set>
#include <tuple>
#include <utility>

#include "actualizacion_sistema.h"
#include "app/decisiones.h"
#include "app/por_plataforma.h"
#include "platform/bucle.h"
#include "platform/vigia_carpetas.h"

namespace rq::actualizacion {

Paso decidir(const Situacion& s) {
  if (!s.reemplazado || s.fallido) return Paso::nada;
  // dpkg renames every file into place before the postinst touches the stamp: until then the
  // new executable may not find the rest of its package.
  if (!s.instalado) return Paso::esperar;
  // Nothing that the switch would lose, cut short or do twice: a download, a page's request, a
  // reading the page has not taken yet, a meter still attached (the new image remembers no
  // attachment, and would read the same one again).
  if (s.leyendo || s.pedidos || s.guardada || s.conectado) return Paso::esperar;
  return Paso::reejecutar;
}

std::optional<std::string> versionAnterior(const plataforma::Variables& variables) {
  if (!variables) return std::nullopt;
  std::optional<std::string> valor = variables(marca);
  if (!valor || valor->empty()) return std::nullopt;
  return valor;
}

std::string lineaActualizada(std::string_view anterior, std::string_view nueva) {
  return "actualizado sin cerrar la sesión de la versión " + std::string(anterior) + " a la " + std::string(nueva);
}

std::string lineaFallo(std::string_view error) {
  return "no se pudo reiniciar con la versión nueva (" + std::string(error) + "): sigue la anterior";
}

std::string lineaNoResponde(std::string_view motivo) {
  return "la versión nueva no respondió bien a --version (" + std::string(motivo) +
         "): sigue la anterior, y se vuelve a probar con la próxima instalación";
}

std::string comprobarVersion(std::string_view salida, std::string_view esperada) {
  while (!salida.empty() && (salida.back() == '\n' || salida.back() == '\r' || salida.back() == ' ')) {
    salida.remove_suffix(1);
  }
  const std::string prefijo = std::string(textos::nombre) + " ";
  if (!salida.starts_with(prefijo) || salida.size() == prefijo.size() || salida.find('\n') != std::string_view::npos) {
    return "respondió «" + std::string(salida.substr(0, 80)) + "»";
  }
  const std::string_view version = salida.substr(prefijo.size());
  if (!esperada.empty() && version != esperada) {
    return "respondió la versión " + std::string(version) + " y el paquete instaló la " + std::string(esperada);
  }
  return {};
}

std::string probar(const std::string& ejecutable, const std::string& esperada) {
  const sistema::Respuesta respuesta = sistema::preguntarVersion(ejecutable, marca, limitePrueba);
  if (!respuesta.bien) return respuesta.texto;
  return comprobarVersion(respuesta.texto, esperada);
}

archivos::Ruta sello(std::string_view ejecutable) {
  return archivos::Ruta(ejecutable).parent_path().parent_path() / "lib" / "rivivu-quibel" / "actualizado";
}

Situacion ocupacion(const Rivivu::Resumen& resumen, std::size_t pedidos) {
  Situacion s;
  s.leyendo = resumen.estado == Rivivu::Estado::leyendo;
  s.guardada = resumen.disponible;
  s.conectado = resumen.conectado;
  s.pedidos = pedidos > 0;
  return s;
}

std::string reejecutar(const std::string& ejecutable, const std::string& version, std::optional<sockets::Nativo> escucha) {
  return sistema::reejecutar(ejecutable, marca, version, escucha, escuchaHeredada);
}

std::optional<sockets::Nativo> tomarEscuchaHeredada() { return sistema::tomarHeredada(escuchaHeredada); }

namespace {
// The version the package's stamp holds (its first line); empty when it cannot be read.
std::string versionDelSello(const archivos::Ruta& sello) {
  std::ifstream archivo(sello);
  std::string linea;
  std::getline(archivo, linea);
  while (!linea.empty() && (linea.back() == '\r' || linea.back() == ' ')) linea.pop_back();
  return linea;
}
}  // namespace

using sistema::Ficha;

class Actualizador::Impl : public std::enable_shared_from_this<Actualizador::Impl> {
 public:
  explicit Impl(Entorno e)
      : entorno(std::move(e)),
        imagen(entorno.imagen.empty() ? sistema::imagenPropia() : sistema::ficha(entorno.imagen.string())) {}

  // A check, on the loop. What it needs of the reader comes without waiting for it: the published
  // snapshot, and the count of waiting requests, which the reader answers later.
  void revisar() {
    if (!imagen) return;
    const std::optional<Ficha> nuevo = sistema::ficha(entorno.ejecutable);
    Situacion s;
    s.reemplazado = nuevo && (nuevo->dispositivo != imagen->dispositivo || nuevo->nodo != imagen->nodo);
    if (!s.reemplazado) return;
    // The file by its identity and content time: its ctime moves with every link count change
    // (the very rename that replaces it), so it cannot tell one file from another. With the
    // stamp's time: a file that failed is tried again once the package is installed again.
    const std::optional<Ficha> marcaPaquete = sistema::ficha(entorno.sello.string());
    const Clave clave{nuevo->dispositivo, nuevo->nodo, nuevo->modificacion,
                      marcaPaquete ? marcaPaquete->modificacion : 0};
    s.fallido = fallidos.count(clave) != 0;
    s.instalado = marcaPaquete && marcaPaquete->modificacion >= nuevo->cambio;
    if (!s.instalado || s.fallido) {
      decidirCon(s, clave);
      return;
    }
    const Rivivu::Resumen resumen = entorno.resumen();
    s.leyendo = resumen.estado == Rivivu::Estado::leyendo;
    s.guardada = resumen.disponible;
    s.conectado = resumen.conectado;
    entorno.pedidos([debil = weak_from_this(), s, clave](std::size_t pedidos) mutable {
      const auto impl = debil.lock();
      if (!impl) return;
      s.pedidos = pedidos > 0;
      // The reader answers on its own queue: the rest of the check goes back to the loop.
      if (impl->entorno.bucle->enEsteHilo()) {
        impl->decidirCon(s, clave);
      } else {
        impl->entorno.bucle->async([debil, s, clave] {
          if (const auto vivo = debil.lock()) vivo->decidirCon(s, clave);
        });
      }
    });
  }

  const Entorno entorno;
  const std::optional<Ficha> imagen;
  std::unique_ptr<VigiaCarpetas> vigia;

 private:
  using Clave = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;

  // On the loop.
  void decidirCon(const Situacion& s, const Clave& clave) {
    switch (decidir(s)) {
      case Paso::nada: return;
      case Paso::esperar:
        // The package's postinst rewriting the stamp is a change in a watched folder that
        // starts the next check; a busy agent is looked at again a while later.
        if (s.instalado && !reintento) {
          reintento = true;
          // Never cancelled: it finds nothing to do once the new file is gone or running.
          (void)entorno.reloj->programar(entorno.pausa, [debil = weak_from_this(), bucle = entorno.bucle] {
            bucle->async([debil] {
              if (const auto impl = debil.lock()) {
                impl->reintento = false;
                impl->revisar();
              }
            });
          });
        }
        return;
      case Paso::reejecutar: {
        // Two checks may have been under way for the same file.
        if (fallidos.count(clave) != 0) return;
        // A new file that cannot answer its version would end the agent the moment it is
        // executed (cut short, not a program, a script that exits): the old image stays. This
        // waits for the child (limitePrueba at most) on the loop: it happens once per install.
        const std::string probado = entorno.probar(entorno.ejecutable, versionDelSello(entorno.sello));
        if (!probado.empty()) {
          if (entorno.anotar) entorno.anotar(lineaNoResponde(probado));
          fallidos.insert(clave);
          return;
        }
        if (entorno.anotar) entorno.anotar(lineaReinicio);
        const std::string error = entorno.reejecutar(entorno.ejecutable);
        if (entorno.anotar) entorno.anotar(lineaFallo(error));
        fallidos.insert(clave);
        return;
      }
    }
  }

  bool reintento = false;  // a check is already scheduled
  std::set<Clave> fallidos;
};

Actualizador::Actualizador(Entorno entorno) : impl_(std::make_shared<Impl>(std::move(entorno))) {
  std::weak_ptr<Impl> debil = impl_;
  BucleEventos* bucle = impl_->entorno.bucle;
  impl_->vigia = VigiaCarpetas::crear(
      *bucle, {archivos::Ruta(impl_->entorno.ejecutable).parent_path(), impl_->entorno.sello.parent_path()},
      [debil] {
        if (const auto impl = debil.lock()) impl->revisar();
      });
}

std::unique_ptr<Actualizador> Actualizador::crear(Entorno entorno) {
  if (!porPlataforma::kReglas.actualizacionEnSitio) return nullptr;
  if (entorno.bucle == nullptr) entorno.bucle = &bucleComun();
  if (entorno.reloj == nullptr) entorno.reloj = &relojReal();
  if (!entorno.probar) entorno.probar = probar;
  return std::unique_ptr<Actualizador>(new Actualizador(std::move(entorno)));
}

// The watcher first: after it, no notice starts a check; what is queued finds the checker gone.
Actualizador::~Actualizador() { impl_->vigia.reset(); }

void Actualizador::revisar() {
  impl_->entorno.bucle->async([debil = std::weak_ptr<Impl>(impl_)] {
    if (const auto impl = debil.lock()) impl->revisar();
  });
}

}  // namespace rq::actualizacion
