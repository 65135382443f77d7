#include "server/servidor.h"

#include <utility>

#include "server/servicio.h"

namespace rq {

class Servidor::Impl {
 public:
  std::shared_ptr<ServicioHttp> servicio;
};

Servidor::Servidor(std::shared_ptr<Rivivu> rivivu, std::string version, std::uint16_t puertoEscucha, Anotar anotar)
    : impl_(std::make_unique<Impl>()) {
  OpcionesServicio opciones;
  opciones.anotar = std::move(anotar);
  impl_->servicio =
      ServicioHttp::crear(rutas::lectorDe(std::move(rivivu)), std::move(version), puertoEscucha, std::move(opciones));
}

std::shared_ptr<Servidor> Servidor::crear(std::shared_ptr<Rivivu> rivivu, std::string version,
                                          std::uint16_t puertoEscucha, Anotar anotar) {
  return std::shared_ptr<Servidor>(new Servidor(std::move(rivivu), std::move(version), puertoEscucha, std::move(anotar)));
}

Servidor::~Servidor() = default;

void Servidor::iniciar() { impl_->servicio->iniciar(); }

std::uint16_t Servidor::puertoLocal() const { return impl_->servicio->puertoLocal(); }

}  // namespace rq
