#include "platform/bucle.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace rq {

struct BucleEventos::Contexto {
  asio::io_context io;
};

BucleEventos::BucleEventos(std::string nombre) : nombre_(std::move(nombre)), contexto_(std::make_unique<Contexto>()) {}

BucleEventos::~BucleEventos() {
  std::thread hilo;
  {
    Cerrojo cerrojo(mutex_);
    hilo = std::move(hilo_);
  }
  if (hilo.joinable()) {
    terminar(codigo_.load());
    hilo.join();
  }
}

asio::io_context& BucleEventos::contexto() { return contexto_->io; }

void BucleEventos::async(Tarea tarea) {
  // The handler is the task itself: what it lets escape reaches the catch in correrAqui(), and
  // Asio lets the handler go (with what it captured) before it runs the next one.
  asio::post(contexto_->io, std::move(tarea));
}

void BucleEventos::correrAqui(const std::string& hilo) {
  auto guardia = asio::make_work_guard(contexto_->io);
  while (!terminado_.load() && !soltando_.load()) {
    try {
      contexto_->io.run();
    } catch (...) {
      // What a handler let escape: the loop goes on with the next one (the failure policy).
      anotarFalloEscapado(hilo);
    }
  }
}

int BucleEventos::correr(std::string hilo) {
  std::thread propio;
  {
    Cerrojo cerrojo(mutex_);
    propio = std::move(hilo_);
    corriendo_ = true;
  }
  if (propio.joinable()) {
    // Someone's timer started the loop's own thread before the program chose: this thread takes
    // the loop over, with what is queued on it, so that never two threads run its handlers.
    soltando_.store(true);
    contexto_->io.stop();
    propio.join();
    soltando_.store(false);
    contexto_->io.restart();
  }
  correrAqui(hilo);
  {
    Cerrojo cerrojo(mutex_);
    corriendo_ = false;
  }
  return codigo_.load();
}

void BucleEventos::terminar(int codigo) {
  codigo_.store(codigo);
  terminado_.store(true);
  contexto_->io.stop();
}

void BucleEventos::correrEnHilo() {
  Cerrojo cerrojo(mutex_);
  arrancarHilo();
}

void BucleEventos::arrancarHilo() {
  if (hilo_.joinable() || corriendo_) return;
  corriendo_ = true;
  hilo_ = hiloNombrado(nombre_, [this] { correrAqui(nombre_); });
}

void BucleEventos::reservar() {
  Cerrojo cerrojo(mutex_);
  reservado_ = true;
}

void BucleEventos::asegurarQueCorra() {
  Cerrojo cerrojo(mutex_);
  if (!reservado_) arrancarHilo();
}

bool BucleEventos::enEsteHilo() const { return contexto_->io.get_executor().running_in_this_thread(); }

BucleEventos& bucleComun() {
  static BucleEventos* bucle = new BucleEventos("vigias");
  return *bucle;
}

}  // namespace rq
