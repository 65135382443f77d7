#include "server/servidor.h"

#include <atomic>
#include <utility>
#include <vector>

#include "platform/exclusion.h"
#include "server/red.h"
#include "server/servicio.h"

namespace rq {
namespace {

// The reader as the routes see it, keeping the requests still waiting, so that they can be
// answered at once when the service lets the port go.
class LectorDespedible final : public rutas::Lector, public std::enable_shared_from_this<LectorDespedible> {
 public:
  explicit LectorDespedible(std::shared_ptr<rutas::Lector> lector) : lector_(std::move(lector)) {}
  Rivivu::Resumen resumen() override { return lector_->resumen(); }
  void devolver(std::shared_ptr<const Lectura> lectura) override { lector_->devolver(std::move(lectura)); }
  Uuid pedir(double esperar, Rivivu::Oferta oferta) override {
    auto espera = std::make_shared<Espera>();
    espera->oferta = std::move(oferta);
    const Uuid id = lector_->pedir(esperar, [debil = weak_from_this(), espera](const Rivivu::Ofrecido& ofrecido) {
      // Whoever answers first (the reader, or despedir()) answers alone; a reading refused here
      // stays stored.
      if (espera->respondida.exchange(true)) return false;
      if (const auto lector = debil.lock()) lector->olvidar(espera);
      return espera->oferta(ofrecido);
    });
    Cerrojo cerrojo(exclusion_);
    // Answered at once (a stored reading) before it could be kept: nothing to keep.
    if (!espera->respondida.load()) {
      espera->id = id;
      esperas_.push_back(espera);
    }
    return id;
  }
  void retirar(const Uuid& id) override {
    {
      Cerrojo cerrojo(exclusion_);
      std::erase_if(esperas_, [&](const std::shared_ptr<Espera>& e) { return e->id == id; });
    }
    lector_->retirar(id);
  }

  // Answers every waiting request with the time-out's error, now.
  void despedir() {
    std::vector<std::shared_ptr<Espera>> todas;
    {
      Cerrojo cerrojo(exclusion_);
      todas.swap(esperas_);
    }
    for (const auto& espera : todas) {
      if (espera->respondida.exchange(true)) continue;
      lector_->retirar(espera->id);
      espera->oferta(Rivivu::errorSinMedidor());
    }
  }

 private:
  struct Espera {
    Uuid id{};
    Rivivu::Oferta oferta;
    std::atomic<bool> respondida{false};
  };

  void olvidar(const std::shared_ptr<Espera>& espera) {
    Cerrojo cerrojo(exclusion_);
    std::erase(esperas_, espera);
  }

  std::shared_ptr<rutas::Lector> lector_;
  Exclusion exclusion_;
  std::vector<std::shared_ptr<Espera>> esperas_ RQ_GUARDADO_POR(exclusion_);
};

}  // namespace

class Servidor::Impl {
 public:
  std::shared_ptr<LectorDespedible> lector;
  std::shared_ptr<ServicioHttp> servicio;
};

Servidor::Servidor(std::shared_ptr<Rivivu> rivivu, std::string version, std::uint16_t puertoEscucha, Anotar anotar,
                   std::size_t maxConexiones)
    : impl_(std::make_unique<Impl>()) {
  OpcionesServicio opciones;
  opciones.anotar = std::move(anotar);
  opciones.maxConexiones = maxConexiones;
  impl_->lector = std::make_shared<LectorDespedible>(rutas::lectorDe(std::move(rivivu)));
  impl_->servicio = ServicioHttp::crear(impl_->lector, std::move(version), puertoEscucha, std::move(opciones));
}

std::shared_ptr<Servidor> Servidor::crear(std::shared_ptr<Rivivu> rivivu, std::string version,
                                          std::uint16_t puertoEscucha, Anotar anotar, std::size_t maxConexiones) {
  return std::shared_ptr<Servidor>(
      new Servidor(std::move(rivivu), std::move(version), puertoEscucha, std::move(anotar), maxConexiones));
}

Servidor::~Servidor() = default;

void Servidor::iniciar() { impl_->servicio->iniciar(); }

void Servidor::iniciarCon(sockets::Nativo escucha) { impl_->servicio->iniciarCon(escucha); }

std::optional<sockets::Nativo> Servidor::reservarPuerto(std::uint16_t puertoEscucha) {
  return red::Escucha::reservar(puertoEscucha);
}

void Servidor::dejarDeEscuchar() {
  impl_->servicio->dejarDeEscuchar();
  impl_->lector->despedir();
}

std::optional<sockets::Nativo> Servidor::cederEscucha() {
  std::optional<sockets::Nativo> escucha = impl_->servicio->cederEscucha();
  impl_->lector->despedir();
  return escucha;
}

std::uint16_t Servidor::puertoLocal() const { return impl_->servicio->puertoLocal(); }

}  // namespace rq
