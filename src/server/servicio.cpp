#include "server/servicio.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "server/portero.h"

namespace rq {
namespace {

// A connection as the routes see it.
class ParTcp final : public rutas::Par {
 public:
  explicit ParTcp(std::shared_ptr<red::Conexion> conexion) : conexion_(std::move(conexion)) {}

  using rutas::Par::responder;
  void responder(std::shared_ptr<const std::string> respuesta, std::function<void()> siFalla) override {
    // Closed once the answer is out, whether the send succeeded or not.
    conexion_->enviar(std::move(respuesta), [siFalla = std::move(siFalla)](std::error_code error) {
      if (error && siFalla) siFalla();
    });
  }
  bool sigueAhi() override { return conexion_->sigueAbierta(); }
  void vigilar(std::function<void()> alIrse) override { conexion_->alIrse(std::move(alIrse)); }

 private:
  std::shared_ptr<red::Conexion> conexion_;
};

}  // namespace

ServicioHttp::ServicioHttp(std::shared_ptr<rutas::Lector> lector, std::string version, std::uint16_t puerto,
                           Opciones opciones)
    : entorno_{std::move(lector), std::move(version)},
      puerto_(puerto),
      reloj_(opciones.reloj ? *opciones.reloj : relojReal()),
      limitePeticion_(opciones.limitePeticion),
      maxConexiones_(opciones.maxConexiones),
      anotar_(opciones.anotar),
      soloEsteUsuario_(opciones.soloEsteUsuario && dueno::disponible()),
      // What escapes a socket callback goes to the service's log when it was given one, else
      // where every loop's failures go (platform/cola.h).
      contexto_(red::Contexto::crear(opciones.nombreCola, opciones.anotar)) {}

std::shared_ptr<ServicioHttp> ServicioHttp::crear(std::shared_ptr<rutas::Lector> lector, std::string version,
                                                  std::uint16_t puerto, Opciones opciones) {
  return std::shared_ptr<ServicioHttp>(new ServicioHttp(std::move(lector), std::move(version), puerto, std::move(opciones)));
}

ServicioHttp::~ServicioHttp() {
  // The listener first, so no connection is accepted once the open ones have been closed; the
  // last reference may drop on the service's own thread, where apagar() closes asynchronously.
  if (escucha_) escucha_->cerrar();
  contexto_->apagar();
}

void ServicioHttp::iniciar() {
  if (!escucha_) escuchar(red::Escucha::crear(contexto_, puerto_, maxConexiones_));
}

void ServicioHttp::iniciarCon(sockets::Nativo escucha) {
  if (!escucha_) escuchar(red::Escucha::adoptar(contexto_, escucha, maxConexiones_));
}

void ServicioHttp::escuchar(std::shared_ptr<red::Escucha> escucha) {
  red::Escucha::Admitir admitir;
  if (soloEsteUsuario_) admitir = Portero(dueno::propio(), anotar_);
  escucha->iniciar(
      [debil = weak_from_this()](std::shared_ptr<red::Conexion> conexion) {
        if (auto servicio = debil.lock()) {
          servicio->enCola_.afirmar();
          servicio->atender(std::move(conexion));
        }
      },
      std::move(admitir),
      [debil = weak_from_this()] {
        if (auto servicio = debil.lock()) {
          servicio->enCola_.afirmar();
          servicio->hacerLugar();
        }
      });
  puertoLocal_ = escucha->puerto();
  escucha_ = std::move(escucha);
}

void ServicioHttp::dejarDeEscuchar() {
  if (!escucha_) return;
  escucha_->cerrar();
  escucha_.reset();
  puertoLocal_ = 0;
}

std::optional<sockets::Nativo> ServicioHttp::cederEscucha() {
  if (!escucha_) return std::nullopt;
  const std::optional<sockets::Nativo> nativo = escucha_->soltar();
  escucha_.reset();
  puertoLocal_ = 0;
  return nativo;
}

void ServicioHttp::atender(std::shared_ptr<red::Conexion> conexion) {
  auto entrante = std::make_shared<Entrante>();
  entrante->conexion = std::move(conexion);
  entrante->limite = reloj_.monotono() + duracionDe(limitePeticion_);
  entrante->enCurso = enCurso_.insert(enCurso_.end(), entrante);
  armarBarrido();
  recibir(std::move(entrante));
}

void ServicioHttp::recibir(std::shared_ptr<Entrante> entrante) {
  red::Conexion& destino = *entrante->conexion;
  destino.recibir(http::trozoMaximo, [debil = weak_from_this(), entrante = std::move(entrante)](
                                         std::string_view datos, bool completo, std::error_code error) mutable {
    auto servicio = debil.lock();
    if (!servicio) return;
    servicio->enCola_.afirmar();
    http::Paso paso = http::enmarcar(entrante->marco, datos, completo, static_cast<bool>(error));
    switch (paso.accion) {
      case http::Paso::Accion::entregar:
        // Complete: from now on no time limit applies (a read may wait for its reading).
        servicio->terminar(*entrante);
        rutas::procesar(paso.peticion, servicio->entorno_, std::make_shared<ParTcp>(entrante->conexion));
        break;
      case http::Paso::Accion::seguir:
        servicio->recibir(std::move(entrante));
        break;
      case http::Paso::Accion::cerrar:
        servicio->terminar(*entrante);
        entrante->conexion->cancelar();
        break;
    }
  });
}

void ServicioHttp::terminar(Entrante& entrante) {
  if (entrante.terminado) return;
  entrante.terminado = true;
  enCurso_.erase(entrante.enCurso);
}

void ServicioHttp::hacerLugar() {
  if (enCurso_.empty()) return;  // every open one delivered its request: they wait their turn
  const std::shared_ptr<Entrante> mas = enCurso_.front();
  terminar(*mas);
  mas->conexion->cancelar();  // without an answer, as when its time runs out
}

void ServicioHttp::armarBarrido() {
  if (barridoArmado_ || enCurso_.empty()) return;
  barridoArmado_ = true;
  const double segundos = std::max(0.0, segundosEntre(reloj_.monotono(), enCurso_.front()->limite));
  // The clock's timer only posts to the queue; neither holds the service.
  reloj_.programar(segundos, [contexto = std::weak_ptr<red::Contexto>(contexto_), debil = weak_from_this()] {
    if (auto vivo = contexto.lock()) {
      vivo->async([debil] {
        if (auto servicio = debil.lock()) {
          servicio->enCola_.afirmar();
          servicio->barrer();
        }
      });
    }
  });
}

void ServicioHttp::barrer() {
  barridoArmado_ = false;
  // A timer's rounding must not leave a connection that is due for another turn.
  const Monotono ahora = reloj_.monotono() + std::chrono::milliseconds(1);
  while (!enCurso_.empty() && enCurso_.front()->limite <= ahora) {
    const std::shared_ptr<Entrante> vencida = enCurso_.front();
    terminar(*vencida);
    vencida->conexion->cancelar();  // without an answer; its receive calls nothing more
  }
  armarBarrido();
}

}  // namespace rq
