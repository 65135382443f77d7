// The event thread of the socket layer and its registry of open listeners and connections.
#include <cassert>
#include <utility>

#include "red_interno.h"

namespace rq::red {

bool Contexto::Impl::publicar(Tarea tarea) {
  Cerrojo cerrojo(exclusion);
  if (apagado) return false;
  asio::post(io, std::move(tarea));
  return true;
}

bool Contexto::Impl::registrar(std::shared_ptr<Cerrable> abierto) {
  assert(enEsteHilo());
  if (todoCerrado_) return false;
  abiertos_.insert(std::move(abierto));
  return true;
}

void Contexto::Impl::quitar(const std::shared_ptr<Cerrable>& cerrado) {
  assert(enEsteHilo());
  abiertos_.erase(cerrado);
}

void Contexto::Impl::anotarEscapado(const char* que) noexcept {
  try {
    const std::string linea = "error no atendido en " + nombre + " (" + que + "): " + textoDelErrorActual();
    if (!anotar) {
      avisarFallo(linea);
      return;
    }
    anotar(linea);
  } catch (...) {
    // The log swallows its own failures; one that throws is not allowed to end the thread.
  }
}

void Contexto::Impl::correr() {
  hiloId = std::this_thread::get_id();
  // A task that throws ends run() with its exception; run() then goes on where it stopped. The
  // layer's own callbacks are guarded where they are called, so what arrives here escaped a
  // task given to Contexto::async.
  for (;;) {
    try {
      io.run();
      break;
    } catch (...) {
      anotarEscapado("tarea");
    }
  }
  hiloId = std::thread::id();  // thread ids are reused once a thread has ended
}

void Contexto::Impl::cerrarTodo() {
  assert(enEsteHilo());
  todoCerrado_ = true;
  // Each close takes its object out of the registry: close from a copy.
  const auto abiertos = std::exchange(abiertos_, {});
  for (const auto& abierto : abiertos) abierto->cerrarAhora();
}

Contexto::Contexto(const std::string& nombre, Anotar anotar) : impl_(std::make_unique<Impl>(nombre, std::move(anotar))) {}

std::shared_ptr<Contexto> Contexto::crear(const std::string& nombre, Anotar anotar) {
  std::shared_ptr<Contexto> contexto(new Contexto(nombre, std::move(anotar)));
  // The thread keeps the Contexto alive until its loop has run dry after apagar(), so the last
  // callbacks always find the event machinery in place.
  contexto->impl_->hilo = hiloNombrado(nombre, [contexto] { contexto->impl_->correr(); });
  return contexto;
}

Contexto::~Contexto() {
  // The thread holds a reference until it ends, so by now it has been joined or detached.
  if (impl_->hilo.joinable()) impl_->hilo.detach();
}

void Contexto::async(Tarea tarea) { impl_->publicar(std::move(tarea)); }

bool Contexto::enEsteHilo() const { return impl_->enEsteHilo(); }

void Contexto::apagar() {
  {
    Cerrojo cerrojo(impl_->exclusion);
    if (impl_->apagado) return;
    impl_->apagado = true;
    asio::post(impl_->io, [impl = impl_.get()] {
      impl->cerrarTodo();
      impl->guardia.reset();
    });
  }
  if (enEsteHilo()) {
    impl_->hilo.detach();
  } else if (impl_->hilo.joinable()) {
    impl_->hilo.join();
  }
}

}  // namespace rq::red
