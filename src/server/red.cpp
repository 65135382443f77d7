#include "server/red.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio.hpp>

#include "platform/error.h"

namespace rq::red {
namespace {

using asio::ip::tcp;

// How long accepting pauses after a failure such as running out of file descriptors; the
// pending connections wait in the kernel's backlog meanwhile.
constexpr auto pausaAceptar = std::chrono::milliseconds(50);

// A write to a peer that has gone must give an error, never SIGPIPE. macOS has no MSG_NOSIGNAL:
// each accepted socket carries SO_NOSIGPIPE there instead.
#if defined(__APPLE__)
constexpr int banderasEnvio = 0;
#else
constexpr int banderasEnvio = MSG_NOSIGNAL;
#endif

}  // namespace

// What Contexto::apagar must be able to close: every listener and connection still alive.
// Kept in an intrusive list so registering costs no allocation.
struct Cerrable {
  Cerrable* anterior = nullptr;
  Cerrable* siguiente = nullptr;
  // On the Contexto's thread, with the list locked: close the socket; its pending operations
  // then complete with an error and call nothing.
  virtual void cerrarAhora() = 0;

 protected:
  ~Cerrable() = default;
};

class Contexto::Impl {
 public:
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guardia = asio::make_work_guard(io);
  std::thread hilo;
  // One receive buffer for the whole thread: a receive copies out only the bytes it got, so an
  // idle connection holds no buffer.
  std::array<char, 16384> buffer{};

  std::atomic<std::thread::id> hiloId{};

  std::mutex mutex;
  bool apagado = false;
  Cerrable* primero = nullptr;

  // False when the Contexto has been shut down: the object must then close itself at once.
  bool registrar(Cerrable* c) {
    std::lock_guard lock(mutex);
    if (apagado) return false;
    c->siguiente = primero;
    if (primero) primero->anterior = c;
    primero = c;
    return true;
  }
  void quitar(Cerrable* c) {
    std::lock_guard lock(mutex);
    if (c->anterior) {
      c->anterior->siguiente = c->siguiente;
    } else if (primero == c) {
      primero = c->siguiente;
    }
    if (c->siguiente) c->siguiente->anterior = c->anterior;
    c->anterior = c->siguiente = nullptr;
  }
  void correr() {
    hiloId = std::this_thread::get_id();
    io.run();
    hiloId = std::thread::id();  // thread ids are reused once a thread has ended
  }
  void cerrarTodo() {
    std::lock_guard lock(mutex);
    for (Cerrable* c = primero; c; c = c->siguiente) c->cerrarAhora();
  }
};

Contexto::Contexto() : impl_(std::make_unique<Impl>()) {}

std::shared_ptr<Contexto> Contexto::crear(const std::string& nombre) {
  std::shared_ptr<Contexto> contexto(new Contexto());
  // The thread keeps the Contexto alive until its loop has run dry after apagar(), so the last
  // callbacks always find the event machinery in place.
  contexto->impl_->hilo = hiloNombrado(nombre, [contexto] { contexto->impl_->correr(); });
  return contexto;
}

Contexto::~Contexto() {
  // The thread holds a reference until it ends, so by now it has been joined or detached.
  if (impl_->hilo.joinable()) impl_->hilo.detach();
}

void Contexto::async(Tarea tarea) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->apagado) return;
  asio::post(impl_->io, std::move(tarea));
}

bool Contexto::enEsteHilo() const { return impl_->hiloId.load() == std::this_thread::get_id(); }

void Contexto::apagar() {
  {
    std::lock_guard lock(impl_->mutex);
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

namespace {

std::error_code errorDeSistema(int e) { return {e, std::system_category()}; }

// An accepted connection. The common case needs no event registration at all: the request is
// usually there when the connection is accepted and the answer fits in the socket's buffer, so
// a receive and a send go straight to the system, and a send with its close may happen on the
// thread that has the answer (the reader's, say). Only when a receive finds nothing yet, or a
// send finds the buffer full, is the descriptor handed to Asio to wait for readiness; from then
// on sends and closes are handed to the Contexto's thread.
class ConexionTcp final : public Conexion, public Cerrable, public std::enable_shared_from_this<ConexionTcp> {
 public:
  // `fd` is a non-blocking TCP socket; this object owns it from now on.
  ConexionTcp(std::shared_ptr<Contexto> contexto, int fd) : contexto_(std::move(contexto)), fd_(fd) {
    if (!contexto_->impl().registrar(this)) {
      registrada_ = false;
      cerrarAhora();
    }
  }
  ~ConexionTcp() override {
    if (registrada_) contexto_->impl().quitar(this);
    if (!espera_ && fd_ >= 0) ::close(fd_);
    // An Asio socket, when there is one, closes the descriptor itself.
  }

  void recibir(std::size_t maximo, AlRecibir alRecibir) override {
    maximo = std::min(maximo, contexto_->impl().buffer.size());
    if (enLlamada_) {
      // Re-armed from inside the callback: leer() takes it up once the callback has returned.
      siguiente_.emplace(maximo, std::move(alRecibir));
      return;
    }
    leer(maximo, std::move(alRecibir));
  }

  bool sigueAbierta() override {
    std::lock_guard lock(mutex_);
    if (cerrada_) return false;
    char c;
    ssize_t n;
    do {
      n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  void enviar(std::shared_ptr<const std::string> mensaje, AlEnviar alEnviar) override {
    const bool propio = contexto_->enEsteHilo();
    std::unique_lock lock(mutex_);
    if (cerrada_) {
      lock.unlock();
      alEnviar(asio::error::operation_aborted);
      return;
    }
    if (espera_ && !propio) {
      // Asio owns the descriptor now: its thread does the writing.
      lock.unlock();
      contexto_->async([yo = shared_from_this(), mensaje = std::move(mensaje), alEnviar = std::move(alEnviar)]() mutable {
        yo->enviar(std::move(mensaje), std::move(alEnviar));
      });
      return;
    }
    salida_ = std::move(mensaje);
    enviado_ = 0;
    seguirEnvio(lock, std::move(alEnviar));
  }

  void cancelar() override {
    const bool propio = contexto_->enEsteHilo();
    {
      std::lock_guard lock(mutex_);
      if (propio || !espera_) {
        cerrarBloqueado();
        return;
      }
    }
    contexto_->async([yo = shared_from_this()] { yo->cerrarAhora(); });
  }

  void cerrarAhora() override {
    std::lock_guard lock(mutex_);
    cerrarBloqueado();
  }

 private:
  void cerrarBloqueado() {
    if (cerrada_) return;
    cerrada_ = true;
    if (espera_) {
      std::error_code ec;
      espera_->close(ec);  // also ends its pending wait
    } else {
      ::close(fd_);
    }
    fd_ = -1;
    salida_.reset();
  }

  // Hands the descriptor to Asio (once) so that readiness can be waited for. With the lock
  // held, on the Contexto's thread.
  std::error_code prepararEspera() {
    std::error_code ec;
    if (espera_) return ec;
    espera_.emplace(contexto_->impl().io);
    espera_->assign(tcp::v4(), fd_, ec);
    if (ec) espera_.reset();
    return ec;
  }

  // Reads what is there now; when nothing is, waits until the socket is readable and reads
  // then. Waiting only after the system said "nothing yet" is what the edge-triggered event
  // machinery needs. What is read is handed over at once, also from inside recibir(). A receive
  // that the callback arms is taken up here, in a loop, after the callback has returned: a peer
  // that sends one byte at a time costs one turn of the loop per byte, never a stack level. On
  // the Contexto's thread.
  void leer(std::size_t maximo, AlRecibir alRecibir) {
    // Whichever callback holds this connection may be let go inside the loop.
    const std::shared_ptr<ConexionTcp> sosten = shared_from_this();
    auto& buffer = contexto_->impl().buffer;
    for (;;) {
      ssize_t n;
      std::error_code ec;
      {
        std::lock_guard lock(mutex_);
        if (cerrada_) return;
        do {
          n = ::recv(fd_, buffer.data(), maximo, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) ec = errorDeSistema(errno);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          ec = prepararEspera();
          if (!ec) {
            espera_->async_wait(tcp::socket::wait_read, [yo = shared_from_this(), maximo,
                                                         alRecibir = std::move(alRecibir)](std::error_code e) mutable {
              if (yo->cerrado()) return;
              if (e) {
                yo->llamar(alRecibir, {}, false, e);
                if (yo->siguiente_) yo->seguirLeyendo();
                return;
              }
              yo->leer(maximo, std::move(alRecibir));
            });
            return;
          }
        }
      }
      llamar(alRecibir, std::string_view(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0), n == 0, ec);
      if (!siguiente_) return;
      maximo = siguiente_->first;
      alRecibir = std::move(siguiente_->second);
      siguiente_.reset();
    }
  }

  // Runs a receive callback, noting that re-arming from inside it must wait until it returns.
  void llamar(const AlRecibir& alRecibir, std::string_view datos, bool completo, std::error_code ec) {
    enLlamada_ = true;
    // Cleared however the callback ends, so a throwing one does not park every later receive.
    struct Fin {
      bool& enLlamada;
      ~Fin() { enLlamada = false; }
    } fin{enLlamada_};
    alRecibir(datos, completo, ec);
  }

  // Takes up the receive that a callback armed from inside itself.
  void seguirLeyendo() {
    auto [maximo, alRecibir] = std::move(*siguiente_);
    siguiente_.reset();
    leer(maximo, std::move(alRecibir));
  }

  bool cerrado() {
    std::lock_guard lock(mutex_);
    return cerrada_;
  }

  // Writes until everything is out. When the socket's buffer is full, the rest is written from
  // the Contexto's thread once the socket is writable. One call writes at most `porTurno` bytes
  // and hands the rest to the Contexto's queue, behind what is already there: one large answer
  // going to many connections never holds up accepting and the other connections. banderasEnvio:
  // a peer that has gone gives an error, never SIGPIPE. Called with the lock held; releases it
  // before `alEnviar` runs.
  void seguirEnvio(std::unique_lock<std::mutex>& lock, AlEnviar alEnviar) {
    constexpr std::size_t porTurno = 64 * 1024;
    std::error_code ec;
    std::size_t esteTurno = 0;
    while (salida_ && enviado_ < salida_->size()) {
      if (esteTurno >= porTurno) {
        lock.unlock();
        seguirDesdeLaCola(std::move(alEnviar));
        return;
      }
      const std::size_t tramo = std::min(salida_->size() - enviado_, porTurno - esteTurno);
      const ssize_t n = ::send(fd_, salida_->data() + enviado_, tramo, banderasEnvio);
      if (n >= 0) {
        enviado_ += static_cast<std::size_t>(n);
        esteTurno += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      ec = errorDeSistema(errno);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!contexto_->enEsteHilo()) {
          lock.unlock();
          seguirDesdeLaCola(std::move(alEnviar));
          return;
        }
        ec = prepararEspera();
        if (!ec) {
          espera_->async_wait(tcp::socket::wait_write,
                              [yo = shared_from_this(), alEnviar = std::move(alEnviar)](std::error_code e) mutable {
                                std::unique_lock l(yo->mutex_);
                                if (e || yo->cerrada_) {
                                  l.unlock();
                                  alEnviar(e ? e : std::error_code(asio::error::operation_aborted));
                                  return;
                                }
                                yo->seguirEnvio(l, std::move(alEnviar));
                              });
          return;
        }
      }
      break;
    }
    salida_.reset();
    lock.unlock();
    alEnviar(ec);
  }

  // Goes on with the send in a task of the Contexto's queue. Without the lock.
  void seguirDesdeLaCola(AlEnviar alEnviar) {
    contexto_->async([yo = shared_from_this(), alEnviar = std::move(alEnviar)]() mutable {
      std::unique_lock l(yo->mutex_);
      if (yo->cerrada_) {
        l.unlock();
        alEnviar(asio::error::operation_aborted);
        return;
      }
      yo->seguirEnvio(l, std::move(alEnviar));
    });
  }

  std::shared_ptr<Contexto> contexto_;  // first, so the socket goes before the event machinery
  std::mutex mutex_;                    // guards everything below
  int fd_;
  std::optional<tcp::socket> espera_;  // owns fd_ once a wait was needed
  std::shared_ptr<const std::string> salida_;  // the message being sent, shared with its other receivers
  std::size_t enviado_ = 0;
  bool cerrada_ = false;
  bool registrada_ = true;  // set in the constructor only
  // On the Contexto's thread only: a receive callback is running, and the receive it armed.
  bool enLlamada_ = false;
  std::optional<std::pair<std::size_t, AlRecibir>> siguiente_;
};

class EscuchaTcp final : public Escucha, public Cerrable, public std::enable_shared_from_this<EscuchaTcp> {
 public:
  EscuchaTcp(std::shared_ptr<Contexto> contexto, std::uint16_t puerto)
      : contexto_(std::move(contexto)), aceptador_(contexto_->impl().io), pausa_(contexto_->impl().io) {
    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), puerto);
    std::error_code ec;
    // Made here rather than by Asio, which leaves it inheritable: close-on-exec, so that no program
    // the agent starts (the browser, through the menu) holds the port after the agent has quit.
#if defined(__APPLE__)
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    if (fd < 0) {
      ec = errorDeSistema(errno);
    } else {
      aceptador_.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
    if (!ec) aceptador_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) aceptador_.bind(local, ec);
    if (!ec) aceptador_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) aceptador_.non_blocking(true, ec);
    if (ec) {
      throw Error("red", ec.value(),
                  "No se pudo escuchar en 127.0.0.1:" + std::to_string(puerto) + ": " + ec.message());
    }
    puerto_ = aceptador_.local_endpoint(ec).port();
    registrada_ = contexto_->impl().registrar(this);
    if (!registrada_) cerrarAhora();
  }
  ~EscuchaTcp() override {
    if (registrada_) contexto_->impl().quitar(this);
  }

  void iniciar(AlAceptar alAceptar) override {
    contexto_->async([yo = shared_from_this(), alAceptar = std::move(alAceptar)]() mutable {
      yo->alAceptar_ = std::move(alAceptar);
      yo->aceptar();
    });
  }

  std::uint16_t puerto() const override { return puerto_; }

  void cerrar() override {
    if (contexto_->enEsteHilo()) {
      cerrarAhora();
      return;
    }
    contexto_->async([yo = shared_from_this()] { yo->cerrarAhora(); });
  }

  void cerrarAhora() override {
    if (cerrada_) return;
    cerrada_ = true;
    std::error_code ec;
    aceptador_.close(ec);
    pausa_.cancel();
  }

 private:
  // Takes every waiting connection (a bounded number per turn, so connections already accepted
  // get their turn), then waits for more.
  void aceptar() {
    constexpr int porTurno = 64;
    for (int i = 0; i < porTurno; ++i) {
      if (cerrada_) return;
#if defined(__APPLE__)
      // No accept4 there: the same flags, one call each; and no SIGPIPE from sends.
      const int fd = ::accept(aceptador_.native_handle(), nullptr, nullptr);
      if (fd >= 0) {
        const int uno = 1;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &uno, sizeof uno);
      }
#else
      const int fd = ::accept4(aceptador_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#endif
      if (fd >= 0) {
        alAceptar_(std::make_shared<ConexionTcp>(contexto_, fd));
        continue;
      }
      const int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        aceptador_.async_wait(tcp::acceptor::wait_read, [yo = shared_from_this()](std::error_code ec) {
          if (!ec && !yo->cerrada_) yo->aceptar();
        });
        return;
      }
      // Out of descriptors (EMFILE, ENFILE) or memory, or another failure of the moment: the
      // connection stays in the backlog; try again shortly instead of spinning or giving up.
      pausa_.expires_after(pausaAceptar);
      pausa_.async_wait([yo = shared_from_this()](std::error_code ec) {
        if (!ec && !yo->cerrada_) yo->aceptar();
      });
      return;
    }
    asio::post(contexto_->impl().io, [yo = shared_from_this()] {
      if (!yo->cerrada_) yo->aceptar();
    });
  }

  std::shared_ptr<Contexto> contexto_;
  tcp::acceptor aceptador_;
  asio::steady_timer pausa_;
  AlAceptar alAceptar_;
  std::uint16_t puerto_ = 0;
  bool cerrada_ = false;  // on the Contexto's thread only (and in the constructor)
  bool registrada_ = false;
};

}  // namespace

std::shared_ptr<Escucha> Escucha::crear(std::shared_ptr<Contexto> contexto, std::uint16_t puerto) {
  return std::make_shared<EscuchaTcp>(std::move(contexto), puerto);
}

}  // namespace rq::red
