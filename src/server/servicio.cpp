#include "server/servicio.h"

#include <chrono>
#include <optional>
#include <utility>

#include "platform/cola.h"

namespace rq {

ServicioHttp::ServicioHttp(std::shared_ptr<rutas::Lector> lector, std::string version, std::uint16_t puerto,
                           const std::string& nombreCola)
    : lector_(std::move(lector)),
      version_(std::move(version)),
      puerto_(puerto),
      contexto_(red::Contexto::crear(nombreCola)) {
  hiloEstado_ = hiloNombrado(nombreCola + ".estado", [this] { tomarInstantaneas(); });
}

std::shared_ptr<ServicioHttp> ServicioHttp::crear(std::shared_ptr<rutas::Lector> lector, std::string version,
                                                  std::uint16_t puerto, std::string nombreCola) {
  return std::shared_ptr<ServicioHttp>(new ServicioHttp(std::move(lector), std::move(version), puerto, nombreCola));
}

ServicioHttp::~ServicioHttp() {
  {
    std::lock_guard lock(mutexEstado_);
    terminar_ = true;
  }
  hayEstado_.notify_all();
  // The thread at most finishes a snapshot; the reader's queue never waits for this service.
  if (hiloEstado_.get_id() == std::this_thread::get_id()) {
    hiloEstado_.detach();
  } else {
    hiloEstado_.join();
  }
  contexto_->apagar();
}

void ServicioHttp::iniciar() {
  if (escucha_) return;
  std::shared_ptr<red::Escucha> escucha = red::Escucha::crear(contexto_, puerto_);
  escucha->iniciar([debil = weak_from_this()](std::shared_ptr<red::Conexion> conexion) {
    if (auto servicio = debil.lock()) servicio->atender(std::move(conexion));
  });
  puertoLocal_ = escucha->puerto();
  escucha_ = std::move(escucha);
}

void ServicioHttp::atender(std::shared_ptr<red::Conexion> conexion) { recibir(std::move(conexion), {}); }

void ServicioHttp::recibir(std::shared_ptr<red::Conexion> conexion, http::Marco marco) {
  red::Conexion& destino = *conexion;
  destino.recibir(http::trozoMaximo, [debil = weak_from_this(), conexion = std::move(conexion),
                                      marco = std::move(marco)](std::string_view datos, bool completo,
                                                                std::error_code error) mutable {
    auto servicio = debil.lock();
    if (!servicio) return;
    http::Paso paso = http::enmarcar(marco, datos, completo, static_cast<bool>(error));
    switch (paso.accion) {
      case http::Paso::Accion::entregar:
        servicio->procesar(conexion, paso.peticion);
        break;
      case http::Paso::Accion::seguir:
        servicio->recibir(std::move(conexion), std::move(marco));
        break;
      case http::Paso::Accion::cerrar:
        conexion->cancelar();
        break;
    }
  });
}

void ServicioHttp::procesar(const std::shared_ptr<red::Conexion>& conexion, const http::Peticion& peticion) {
  rutas::Decision d = rutas::decidir(peticion);
  switch (d.tipo) {
    case rutas::Decision::Tipo::responder:
      responder(conexion, d.respuesta);
      return;
    case rutas::Decision::Tipo::estado: {
      bool despertar = false;
      {
        std::lock_guard lock(mutexEstado_);
        estadosPendientes_.push_back({conexion, std::move(d.origen)});
        hayPendientes_.store(true, std::memory_order_release);
        despertar = durmiendo_;
      }
      if (despertar) hayEstado_.notify_one();
      return;
    }
    case rutas::Decision::Tipo::leer: {
      // The answer comes from the reader's thread: it checks the service without taking a
      // reference, so the service is never destroyed there, and holds the connection strongly.
      auto alResponder = [debil = weak_from_this(), conexion, origen = std::move(d.origen)](Rivivu::Resultado r) {
        if (debil.expired()) return;
        responder(conexion, rutas::respuestaLectura(r, origen));
      };
      lector_->pedir(d.esperar, std::move(alResponder));
      return;
    }
  }
}

void ServicioHttp::tomarInstantaneas() {
  for (;;) {
    std::vector<EstadoPendiente> lote;
    {
      std::unique_lock lock(mutexEstado_);
      if (estadosPendientes_.empty() && !terminar_) {
        // Under load the next request comes within microseconds: looking for it a little while
        // saves both threads the cost of a sleep and a wake-up for every snapshot.
        lock.unlock();
        const auto hasta = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (!hayPendientes_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < hasta) {
        }
        lock.lock();
        durmiendo_ = true;
        hayEstado_.wait(lock, [this] { return terminar_ || !estadosPendientes_.empty(); });
        durmiendo_ = false;
      }
      if (terminar_) return;  // the service is being discarded: nothing more is sent
      lote.swap(estadosPendientes_);
      hayPendientes_.store(false, std::memory_order_relaxed);
    }
    std::optional<Rivivu::Resumen> tomado;
    try {
      tomado = lector_->resumen();
    } catch (...) {
      // No snapshot, no answer: the connections are closed, and this thread goes on serving.
      for (const EstadoPendiente& p : lote) p.conexion->cancelar();
      continue;
    }
    const Rivivu::Resumen& resumen = *tomado;
    // At most two origins occur: the answer's bytes are built once per origin.
    std::vector<std::pair<std::shared_ptr<red::Conexion>, std::shared_ptr<const std::string>>> envios;
    envios.reserve(lote.size());
    const std::string* origen = nullptr;
    std::shared_ptr<const std::string> bytes;
    for (EstadoPendiente& p : lote) {
      if (!origen || p.origen != *origen) {
        origen = &p.origen;
        bytes = std::make_shared<const std::string>(http::construir(rutas::respuestaEstado(resumen, version_, p.origen)));
      }
      envios.emplace_back(std::move(p.conexion), bytes);
    }
    for (const auto& [conexion, respuesta] : envios) enviarYCerrar(conexion, *respuesta);
  }
}

void ServicioHttp::responder(const std::shared_ptr<red::Conexion>& conexion, const http::Respuesta& respuesta) {
  enviarYCerrar(conexion, http::construir(respuesta));
}

void ServicioHttp::enviarYCerrar(const std::shared_ptr<red::Conexion>& conexion, std::string bytes) {
  conexion->enviar(std::move(bytes), [conexion](std::error_code) { conexion->cancelar(); });
}

}  // namespace rq
