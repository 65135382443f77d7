// An accepted TCP connection of the socket layer.
//
// Every receive, write and close runs on the Contexto's thread; enviar() and cancelar() called
// elsewhere are handed to it. The common case needs no event registration at all: the request is
// usually there when the connection is accepted and the answer fits in the socket's buffer, so a
// receive and a send go straight to the system. Only when a receive finds nothing yet, or a send
// finds the buffer full, is the descriptor shown to Asio to wait for readiness; Asio only
// watches it, the connection alone owns and closes it.
#include <cassert>
#include <cerrno>
#include <optional>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/sockets.h"
#include "red_interno.h"

namespace rq::red {
namespace {

using asio::ip::tcp;

std::error_code errorDeSistema(int e) { return {e, std::system_category()}; }

class ConexionTcp final : public Conexion, public Cerrable, public std::enable_shared_from_this<ConexionTcp> {
 public:
  ConexionTcp(std::shared_ptr<Contexto> contexto, int fd) : contexto_(std::move(contexto)), fd_(fd) {}
  ~ConexionTcp() override {
    // Open only when it never reached the registry; espera_, if any, has let go of it already.
    Cerrojo cerrojo(cierre_);
    if (!cerrada_) ::close(fd_);
  }

  void recibir(std::size_t maximo, AlRecibir alRecibir) override {
    assert(contexto_->enEsteHilo());
    maximo = std::min(maximo, impl().buffer.size());
    if (enLlamada_) {
      // Re-armed from inside the callback: leer() takes it up once the callback has returned.
      siguiente_.emplace(maximo, std::move(alRecibir));
      return;
    }
    leer(maximo, std::move(alRecibir));
  }

  bool sigueAbierta() override {
    // Under the lock the descriptor cannot be closed, and its number reused, while it is asked.
    Cerrojo cerrojo(cierre_);
    if (cerrada_) return false;
    char c;
    ssize_t n;
    do {
      n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  void enviar(std::shared_ptr<const std::string> mensaje, AlEnviar alEnviar) override {
    if (contexto_->enEsteHilo()) {
      empezarEnvio(std::move(mensaje), std::move(alEnviar));
      return;
    }
    // Shared, so that the completion can still be run here should the thread be gone.
    auto fin = std::make_shared<AlEnviar>(std::move(alEnviar));
    if (!impl().publicar([yo = shared_from_this(), mensaje = std::move(mensaje), fin]() mutable {
          yo->empezarEnvio(std::move(mensaje), std::move(*fin));
        })) {
      (*fin)(asio::error::operation_aborted);
    }
  }

  void cancelar() override {
    if (contexto_->enEsteHilo()) {
      cerrarAhora();
      return;
    }
    // Refused only once apagar() has run, which closes this connection itself.
    impl().publicar([yo = shared_from_this()] { yo->cerrarAhora(); });
  }

  void cerrarAhora() override {
    assert(contexto_->enEsteHilo());
    const std::shared_ptr<ConexionTcp> sosten = shared_from_this();  // the registry may hold the last reference
    {
      Cerrojo cerrojo(cierre_);
      if (cerrada_) return;
      cerrada_ = true;
      if (espera_) {
        std::error_code ec;
        espera_->release(ec);  // ends its pending wait, with operation_aborted
      }
      ::close(fd_);
    }
    siguiente_.reset();
    impl().quitar(sosten);
  }

 private:
  Contexto::Impl& impl() { return contexto_->impl(); }

  bool cerrada() {
    Cerrojo cerrojo(cierre_);
    return cerrada_;
  }

  // Shows the descriptor to Asio (once) so that readiness can be waited for.
  std::error_code prepararEspera() {
    std::error_code ec;
    if (espera_) return ec;
    espera_.emplace(impl().io);
    espera_->assign(tcp::v4(), fd_, ec);
    if (ec) espera_.reset();
    return ec;
  }

  // Reads what is there now; when nothing is, waits until the socket is readable and reads
  // then. Waiting only after the system said "nothing yet" is what the edge-triggered event
  // machinery needs. What is read is handed over at once, also from inside recibir(). A receive
  // that the callback arms is taken up here, in a loop, after the callback has returned: a peer
  // that sends one byte at a time costs one turn of the loop per byte, never a stack level.
  void leer(std::size_t maximo, AlRecibir alRecibir) {
    // Whichever callback holds this connection may be let go inside the loop.
    const std::shared_ptr<ConexionTcp> sosten = shared_from_this();
    auto& buffer = impl().buffer;
    for (;;) {
      if (cerrada()) return;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer.data(), maximo, 0);
      } while (n < 0 && errno == EINTR);
      std::error_code ec;
      if (n < 0) ec = errorDeSistema(errno);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ec = prepararEspera();
        if (!ec) {
          espera_->async_wait(tcp::socket::wait_read, [yo = shared_from_this(), maximo,
                                                       alRecibir = std::move(alRecibir)](std::error_code e) mutable {
            if (yo->cerrada()) return;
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
      llamar(alRecibir, std::string_view(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0), n == 0, ec);
      if (!siguiente_) return;
      maximo = siguiente_->first;
      alRecibir = std::move(siguiente_->second);
      siguiente_.reset();
    }
  }

  // Runs a receive callback, noting that re-arming from inside it must wait until it returns.
  // A callback that throws leaves its request unservable: the connection is closed.
  void llamar(const AlRecibir& alRecibir, std::string_view datos, bool completo, std::error_code ec) {
    enLlamada_ = true;
    const bool bien = impl().proteger("recepción", [&] { alRecibir(datos, completo, ec); });
    enLlamada_ = false;
    if (!bien) cerrarAhora();
  }

  // Takes up the receive that a callback armed from inside itself.
  void seguirLeyendo() {
    auto [maximo, alRecibir] = std::move(*siguiente_);
    siguiente_.reset();
    leer(maximo, std::move(alRecibir));
  }

  void empezarEnvio(std::shared_ptr<const std::string> mensaje, AlEnviar alEnviar) {
    assert(contexto_->enEsteHilo());
    if (cerrada() || alEnviar_) {
      // Closed, or a message is already on its way: this one is the last thing no more.
      impl().proteger("envío", [&] { alEnviar(asio::error::operation_aborted); });
      return;
    }
    salida_ = std::move(mensaje);
    enviado_ = 0;
    alEnviar_ = std::move(alEnviar);
    escribir();
  }

  // The one send path. Writes until everything is out; when the socket's buffer is full, goes
  // on once the socket is writable. One turn writes at most `porTurno` bytes and posts the rest
  // behind what is already queued: one large answer going to many connections never holds up
  // accepting and the other connections.
  void escribir() {
    constexpr std::size_t porTurno = 64 * 1024;
    std::error_code ec;
    std::size_t esteTurno = 0;
    while (enviado_ < salida_->size()) {
      if (cerrada()) {
        ec = asio::error::operation_aborted;
        break;
      }
      if (esteTurno >= porTurno) {
        asio::post(impl().io, [yo = shared_from_this()] { yo->escribir(); });
        return;
      }
      const std::size_t tramo = std::min(salida_->size() - enviado_, porTurno - esteTurno);
      const ssize_t n = sockets::enviar(fd_, salida_->data() + enviado_, tramo);
      if (n >= 0) {
        enviado_ += static_cast<std::size_t>(n);
        esteTurno += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      ec = errorDeSistema(errno);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = prepararEspera();
        if (!ec) {
          espera_->async_wait(tcp::socket::wait_write, [yo = shared_from_this()](std::error_code e) {
            if (e) {
              yo->terminarEnvio(e);
            } else {
              yo->escribir();
            }
          });
          return;
        }
      }
      break;
    }
    terminarEnvio(ec);
  }

  void terminarEnvio(std::error_code ec) {
    const std::shared_ptr<ConexionTcp> sosten = shared_from_this();  // the completion may close and let go
    salida_.reset();
    const AlEnviar alEnviar = std::exchange(alEnviar_, nullptr);
    impl().proteger("envío", [&] { alEnviar(ec); });
  }

  std::shared_ptr<Contexto> contexto_;  // first, so the socket goes before the event machinery
  const int fd_;                        // owned; closed by cerrarAhora() (or here, if never registered)

  // Taken by the Contexto's thread to close fd_, and by sigueAbierta() (any thread) to ask about
  // it. Nothing else is locked while it is held (Asio's own locks aside).
  Exclusion cierre_;
  bool cerrada_ RQ_GUARDADO_POR(cierre_) = false;

  // On the Contexto's thread only.
  std::optional<tcp::socket> espera_;          // watches fd_ once a wait was needed; never closes it
  std::shared_ptr<const std::string> salida_;  // the message being sent, shared with its other receivers
  std::size_t enviado_ = 0;
  AlEnviar alEnviar_;                          // set while a message is on its way
  bool enLlamada_ = false;                     // a receive callback is running
  std::optional<std::pair<std::size_t, AlRecibir>> siguiente_;  // the receive it armed
};

}  // namespace

std::shared_ptr<Conexion> aceptada(const std::shared_ptr<Contexto>& contexto, int fd) {
  auto conexion = std::make_shared<ConexionTcp>(contexto, fd);
  if (!contexto->impl().registrar(conexion)) conexion->cerrarAhora();
  return conexion;
}

}  // namespace rq::red
