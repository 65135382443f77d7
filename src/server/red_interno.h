// What the three files of the socket layer share: the Contexto's machinery and its registry,
// and the connection's constructor for the listener. Not part of the layer's interface.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include <asio.hpp>

#include "platform/exclusion.h"
#include "platform/sockets.h"
#include "server/red.h"

namespace rq::red {

// What the registry holds and Contexto::apagar must be able to close: a listener or a connection.
class Cerrable {
 public:
  virtual ~Cerrable() = default;
  // On the Contexto's thread: closes the socket and takes this object out of the registry; its
  // pending operations then complete with an error and call nothing but a send's completion.
  // A second call does nothing.
  virtual void cerrarAhora() = 0;
};

class Contexto::Impl {
 public:
  Impl(std::string nombreHilo, Contexto::Anotar alAnotar) : nombre(std::move(nombreHilo)), anotar(std::move(alAnotar)) {}

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guardia = asio::make_work_guard(io);
  std::thread hilo;
  const std::string nombre;
  const Contexto::Anotar anotar;
  std::atomic<std::thread::id> hiloId{};

  // On the Contexto's thread only: where the bytes a watched connection still sends are
  // dropped (Conexion::alIrse), read straight after its wait, so a waiting read holds no buffer.
  std::array<char, 16384> desecho{};
  // On the Contexto's thread only: where every connection's receive reads, straight after its
  // wait, and delivers from (Conexion::recibir): a connection holds no receive buffer.
  std::array<char, 16384> entrada{};

  // On the Contexto's thread only: the system's copy of the large message last sent from one
  // (red_conexion.cpp), so that every connection sending that same message shares it. Held by the
  // connections that send from it, and gone with the last of them.
  std::weak_ptr<const std::string> mensajeCopiado;
  std::weak_ptr<const sockets::CopiaDelSistema> copia;
  // On the Contexto's thread only: the large sends waiting for their next turn, each a step that
  // sends at most the bytes it is given (and takes them off) and says whether it wants another
  // turn; whether a pass over them is posted (red_conexion.cpp).
  std::deque<std::function<bool(std::size_t& presupuesto)>> envios;
  bool bombeando = false;

  // Posts `tarea` to the thread; false (and the task dropped) once apagar() has run, so no task
  // is queued that nothing would ever run or release. Any thread.
  bool publicar(Tarea tarea);

  // On the Contexto's thread: from now on the registry owns `abierto` until it closes. False
  // once everything has been closed for apagar(): the caller must close it at once.
  bool registrar(std::shared_ptr<Cerrable> abierto);
  // On the Contexto's thread, from cerrarAhora(): lets go of `cerrado` (possibly its last owner).
  void quitar(const std::shared_ptr<Cerrable>& cerrado);

  // Runs one callback of the layer, catching what escapes it: logged with the thread's name.
  // True when it returned normally. On the Contexto's thread.
  template <class F>
  bool proteger(const char* que, F&& llamada) noexcept {
    try {
      llamada();
      return true;
    } catch (...) {
      anotarEscapado(que);
      return false;
    }
  }
  // Inside a catch block: "error no atendido en <thread> (<que>): <what escaped>" to `anotar`, or
  // to the process-wide failure hook (platform/cola.h) when there is none.
  void anotarEscapado(const char* que) noexcept;

  bool enEsteHilo() const { return hiloId.load() == std::this_thread::get_id(); }
  void correr();
  void cerrarTodo();

  // Taken only to post a task and to mark the shutdown; no other lock is taken while it is held
  // (Asio's own queue lock aside), so it orders with no other lock.
  Exclusion exclusion;
  bool apagado RQ_GUARDADO_POR(exclusion) = false;

 private:
  // On the Contexto's thread only, so without a lock: what is open, and whether apagar() has
  // closed it all. Closing from here takes a connection's own lock, which is therefore never
  // taken inside another lock of the layer: no lock order to keep.
  std::unordered_set<std::shared_ptr<Cerrable>> abiertos_;
  bool todoCerrado_ = false;
};

// A connection just accepted and not yet anyone's; closed when dropped. On Linux and macOS its
// bare descriptor: Asio is given it only once the connection must wait for something, since most
// are served at once, and a descriptor Asio never sees costs no epoll (or kqueue) registration
// and no removal. On Windows Asio's socket from the accept on, as Windows' completion ports
// need it.
class Aceptado {
 public:
#if defined(__linux__) || defined(__APPLE__)
  Aceptado() = default;
  explicit Aceptado(sockets::Nativo fd) : fd_(fd) {}
  Aceptado(Aceptado&& otro) noexcept : fd_(std::exchange(otro.fd_, -1)) {}
  Aceptado& operator=(Aceptado&& otro) noexcept {
    if (this != &otro) {
      cerrar();
      fd_ = std::exchange(otro.fd_, -1);
    }
    return *this;
  }
  ~Aceptado() { cerrar(); }
  bool abierto() const { return fd_ >= 0; }
  void cerrar() {
    if (fd_ >= 0) sockets::cerrar(std::exchange(fd_, -1));
  }
  // The descriptor is the caller's from now on.
  sockets::Nativo soltar() { return std::exchange(fd_, -1); }

 private:
  sockets::Nativo fd_ = -1;
#elif defined(_WIN32)
  Aceptado() = default;
  explicit Aceptado(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  bool abierto() const { return socket_ && socket_->is_open(); }
  void cerrar() {
    std::error_code ec;
    if (socket_) socket_->close(ec);
    socket_.reset();
  }
  asio::ip::tcp::socket soltar() {
    asio::ip::tcp::socket socket = std::move(*socket_);
    socket_.reset();
    return socket;
  }

 private:
  std::optional<asio::ip::tcp::socket> socket_;
#else
#error "an accepted connection: no backend for this system"
#endif
};

// An accepted connection over `aceptado`, which it owns from now on. Registered (or closed at
// once when the Contexto has shut down); `alCerrar` runs once, on the Contexto's thread, when it
// closes. On the Contexto's thread.
std::shared_ptr<Conexion> aceptada(const std::shared_ptr<Contexto>& contexto, Aceptado aceptado,
                                   std::function<void()> alCerrar);

}  // namespace rq::red
