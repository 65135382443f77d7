// An accepted TCP connection of the socket layer: read at once and then with async_read_some,
// written at once and then with async_write (a large message from the system's copy of it, where
// the system keeps one), and watched with async_wait once its request is complete. Every
// receive, write and close runs on the Contexto's thread; enviar() and cancelar() called
// elsewhere are handed to it. The socket is non-blocking (the listener makes it so), so the reads
// this file does itself (the first receive, the peek of sigueAbierta() and the drain of alIrse())
// and its first write never wait. On Linux and macOS they are the system's own calls on the
// descriptor, and Asio is given the descriptor only for the first operation that must wait
// (red_interno.h, Aceptado): a request served at once never meets the reactor.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <utility>

#include "red_interno.h"

namespace rq::red {
namespace {

using asio::ip::tcp;

// The most one receive takes.
constexpr std::size_t trozoMaximo = 16384;
// The most one turn of the thread writes to one connection from memory.
constexpr std::size_t porTurno = 64 * 1024;
// A message at least this long goes out from the system's copy of it (sockets::CopiaDelSistema),
// shared by every connection that sends it, so that the bytes are not copied out of this process
// once per connection: one reading to many waiting pages.
constexpr std::size_t grande = 256 * 1024;
// The most one turn sends to one connection from that copy, and the most one pass of the queue
// of large sends sends in all before the event loop runs again (see bombear). Nothing is copied,
// so large pieces cost little time on the thread; and the fewer and larger the pieces, the less
// of the system's work of sending falls on it (256 KiB turns took twice the time and CPU of 2 MiB
// ones for a 3.7 MB answer to 250 pages: bench/server/grande.py).
constexpr std::size_t porTurnoCopia = 2 * 1024 * 1024;
constexpr std::size_t porPasada = 2 * 1024 * 1024;

// Asio's own codes, and the system's as sockets::CopiaDelSistema gives them (another category).
bool esperaria(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again ||
         ec == std::errc::interrupted;
}

// The system's copy of `mensaje`: the one the thread keeps while connections send from it, or a
// new one. Nothing where the system keeps none. On the Contexto's thread.
std::shared_ptr<const sockets::CopiaDelSistema> copiaDe(Contexto::Impl& impl, const std::shared_ptr<const std::string>& mensaje) {
  if (impl.mensajeCopiado.lock() == mensaje) {
    if (auto copia = impl.copia.lock()) return copia;
  }
  std::shared_ptr<const sockets::CopiaDelSistema> copia = sockets::CopiaDelSistema::crear(*mensaje);
  impl.mensajeCopiado = mensaje;
  impl.copia = copia;
  return copia;
}

class ConexionTcp final : public Conexion, public Cerrable, public std::enable_shared_from_this<ConexionTcp> {
 public:
#if defined(__linux__) || defined(__APPLE__)
  ConexionTcp(std::shared_ptr<Contexto> contexto, Aceptado aceptado, std::function<void()> alCerrar)
      : contexto_(std::move(contexto)),
        socket_(contexto_->impl().io),
        nativo_(aceptado.soltar()),
        alCerrar_(std::move(alCerrar)) {}
#elif defined(_WIN32)
  ConexionTcp(std::shared_ptr<Contexto> contexto, Aceptado aceptado, std::function<void()> alCerrar)
      : contexto_(std::move(contexto)),
        socket_(aceptado.soltar()),
        nativo_(socket_.native_handle()),
        alCerrar_(std::move(alCerrar)) {}
#else
#error "a connection: no backend for this system"
#endif

  void recibir(std::size_t maximo, AlRecibir alRecibir) override {
    assert(contexto_->enEsteHilo());
    if (cerrada()) return;
    const std::size_t largo = std::clamp<std::size_t>(maximo, 1, trozoMaximo);
    if (!leidoAlInstante_) {
      // The first receive reads at once: a request has usually come with its connection, and
      // is then handled without a turn through the event loop. Only the first, so a peer that
      // keeps sending never deepens the stack.
      leidoAlInstante_ = true;
      std::error_code ec;
      const std::size_t n = leerYa(asio::buffer(impl().entrada.data(), largo), false, ec);
      if (!esperaria(ec)) {
        entregar(alRecibir, ec, n);
        return;
      }
    }
    esperarYLeer(largo, std::move(alRecibir));
  }

  void alIrse(std::function<void()> alIrse) override {
    assert(contexto_->enEsteHilo());
    if (cerrada()) return;
    // A page closed right after sending its read has usually finished by now: the end is read
    // here and the connection closed with no wait armed; the callback still runs from the queue.
    std::error_code ec;
    const std::size_t n = leerYa(asio::buffer(impl().desecho), false, ec);
    if (n == 0 && !esperaria(ec)) {
      cerrarAhora();
      asio::post(impl().io, [yo = shared_from_this(), alIrse = std::move(alIrse)] { yo->impl().proteger("recepción", alIrse); });
      return;
    }
    esperarPartida(std::move(alIrse));
  }

  bool sigueAbierta() override {
    // Under the lock the socket cannot be closed, and its descriptor reused, while it is asked.
    Cerrojo cerrojo(cierre_);
    if (cerrada_) return false;
    char c;
    std::error_code ec;
    const std::size_t n = leerYa(asio::buffer(&c, 1), true, ec);
    return n > 0 || esperaria(ec);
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
      std::error_code ec;
      if (socket_.is_open()) {
        socket_.close(ec);  // what is pending completes with operation_aborted
      } else {
        sockets::cerrar(nativo_);  // never given to Asio (or Asio could not take it)
      }
    }
    if (alCerrar_) std::exchange(alCerrar_, nullptr)();
    impl().quitar(sosten);
  }

 private:
  Contexto::Impl& impl() { return contexto_->impl(); }

  bool cerrada() {
    Cerrojo cerrojo(cierre_);
    return cerrada_;
  }

  // Asio's socket, given the descriptor the first time an operation must wait. Should Asio
  // refuse it, the socket stays closed and the operation completes with an error.
  tcp::socket& enAsio() {
#if defined(__linux__) || defined(__APPLE__)
    if (!dadoAAsio_) {
      dadoAAsio_ = true;
      std::error_code ec;
      socket_.assign(tcp::v4(), nativo_, ec);
    }
#endif
    return socket_;
  }

  // Reads (or, `mirar`, peeks at) what has come, at once, as Asio's receive would: the end of
  // the stream as eof. The socket is non-blocking.
  std::size_t leerYa(asio::mutable_buffer destino, bool mirar, std::error_code& ec) {
#if defined(__linux__) || defined(__APPLE__)
    ssize_t n;
    do {
      n = sockets::recibir(nativo_, destino.data(), destino.size(), mirar);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ec = std::error_code(errno, asio::error::get_system_category());
      return 0;
    }
    if (n == 0 && destino.size() > 0) ec = asio::error::eof;
    return static_cast<std::size_t>(n);
#elif defined(_WIN32)
    return socket_.receive(destino, mirar ? tcp::socket::message_peek : 0, ec);
#endif
  }

  // Writes what fits of `datos` at once, as Asio's write_some would.
  std::size_t escribirYa(asio::const_buffer datos, std::error_code& ec) {
#if defined(__linux__) || defined(__APPLE__)
    ssize_t n;
    do {
      n = sockets::enviar(nativo_, datos.data(), datos.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ec = std::error_code(errno, asio::error::get_system_category());
      return 0;
    }
    return static_cast<std::size_t>(n);
#elif defined(_WIN32)
    return socket_.write_some(datos, ec);
#endif
  }

  // Waits until the socket is readable, with no buffer of its own, then reads into the thread's
  // one receive buffer and delivers: a connection waiting for its request, or for the rest of it,
  // holds no receive buffer (the bytes are valid only until the callback returns or arms another
  // receive, which then waits).
  void esperarYLeer(std::size_t largo, AlRecibir alRecibir) {
    enAsio().async_wait(tcp::socket::wait_read, [yo = shared_from_this(), largo, alRecibir = std::move(alRecibir)](
                                                    std::error_code ec) mutable {
      if (yo->cerrada()) return;  // cancelled: calls nothing
      std::size_t n = 0;
      if (!ec) {
        n = yo->leerYa(asio::buffer(yo->impl().entrada.data(), largo), false, ec);
        if (esperaria(ec)) {  // readable, yet nothing to read after all: wait again
          yo->esperarYLeer(largo, std::move(alRecibir));
          return;
        }
      }
      yo->entregar(alRecibir, ec, n);
    });
  }

  void entregar(const AlRecibir& alRecibir, std::error_code ec, std::size_t n) {
    const bool completo = ec == asio::error::eof;
    if (completo) ec.clear();
    llamar([&] { alRecibir(std::string_view(impl().entrada.data(), n), completo, ec); });
  }

  // Runs a receive or departure callback. One that throws leaves its request unservable: the
  // connection is closed.
  template <class F>
  void llamar(F&& llamada) {
    if (!impl().proteger("recepción", std::forward<F>(llamada))) cerrarAhora();
  }

  // Waits until the socket is readable, then reads what came into the thread's one drain buffer:
  // bytes are dropped and the wait begins again; the end or a reset closes and reports.
  void esperarPartida(std::function<void()> alIrse) {
    enAsio().async_wait(tcp::socket::wait_read, [yo = shared_from_this(), alIrse = std::move(alIrse)](std::error_code ec) mutable {
      if (yo->cerrada()) return;
      if (!ec) {
        const std::size_t n = yo->leerYa(asio::buffer(yo->impl().desecho), false, ec);
        if (n > 0 || esperaria(ec)) {
          yo->esperarPartida(std::move(alIrse));
          return;
        }
      }
      yo->cerrarAhora();
      yo->impl().proteger("recepción", alIrse);
    });
  }

  void empezarEnvio(std::shared_ptr<const std::string> mensaje, AlEnviar alEnviar) {
    assert(contexto_->enEsteHilo());
    if (cerrada() || enviando_) {
      // Closed, or a message was sent already: this one is the last thing no more.
      completar(asio::error::operation_aborted, std::move(alEnviar));
      return;
    }
    enviando_ = true;
    if (mensaje->size() >= grande) {
      if (auto copia = copiaDe(impl(), mensaje)) {
        enviarDesde(std::move(copia), 0, std::move(alEnviar));
        return;
      }
    }
    // Most answers fit in the socket's buffer at once: written here, the connection closed at
    // once, so the peer sees the end right after the answer and this side, not the peer, keeps
    // the closed connection's TIME_WAIT. What does not fit goes out through async_write, which
    // hands the system at most 64 KiB per write and completes each through the thread's queue,
    // behind what is already there: one large answer going to many connections never holds up
    // accepting and the other connections. The completion always runs from the queue.
    std::error_code ec;
    const std::size_t hecho = escribirYa(asio::buffer(*mensaje, porTurno), ec);
    if (hecho == mensaje->size() || (ec && !esperaria(ec))) {
      terminarEnvio(ec, std::move(alEnviar));
      return;
    }
    const asio::const_buffer resto = asio::buffer(*mensaje) + hecho;
    asio::async_write(enAsio(), resto,
                      [yo = shared_from_this(), mensaje = std::move(mensaje), alEnviar = std::move(alEnviar)](
                          std::error_code e, std::size_t) mutable { yo->terminarEnvio(e, std::move(alEnviar)); });
  }

  // Puts the send from the system's copy, `hecho` bytes of it done, in the queue of large sends.
  void enviarDesde(std::shared_ptr<const sockets::CopiaDelSistema> copia, std::size_t hecho, AlEnviar alEnviar) {
    impl().envios.push_back([yo = shared_from_this(), copia = std::move(copia), hecho,
                             alEnviar = std::move(alEnviar)](std::size_t& presupuesto) mutable {
      return yo->pasoDesde(copia, hecho, alEnviar, presupuesto);
    });
    bombear(impl());
  }

  // One turn of a large send: what the socket takes now of this turn's share. True when the send
  // wants another turn; false when it is over (the completion runs) or waits for the socket to take
  // more (it comes back to the queue then). The socket's readiness is waited for only after it
  // refused (would-block): only then does the system tell when it has room again.
  bool pasoDesde(std::shared_ptr<const sockets::CopiaDelSistema>& copia, std::size_t& hecho, AlEnviar& alEnviar,
                 std::size_t& presupuesto) {
    if (cerrada()) {
      completar(asio::error::operation_aborted, std::move(alEnviar));
      return false;
    }
    std::error_code ec;
    const std::size_t n = copia->enviar(nativo_, hecho, std::min(porTurnoCopia, presupuesto), ec);
    hecho += n;
    presupuesto -= std::min(n, presupuesto);
    if (hecho == copia->largo() || (ec && !esperaria(ec))) {
      terminarEnvio(ec, std::move(alEnviar));
      return false;
    }
    if (!ec) return true;
    enAsio().async_wait(tcp::socket::wait_write, [yo = shared_from_this(), copia = std::move(copia), hecho,
                                                 alEnviar = std::move(alEnviar)](std::error_code e) mutable {
      if (e) {
        yo->terminarEnvio(e, std::move(alEnviar));
        return;
      }
      yo->enviarDesde(std::move(copia), hecho, std::move(alEnviar));
    });
    return false;
  }

  // Large sends take turns in one queue, served by one task that sends at most `porPasada` bytes
  // in all before it lets the event loop run again: however many pages a large reading goes to,
  // a status request waits behind one such pass at most, not behind a turn of every one of them.
  static void bombear(Contexto::Impl& impl) {
    if (impl.bombeando) return;
    impl.bombeando = true;
    asio::post(impl.io, [&impl] { pasada(impl); });
  }
  static void pasada(Contexto::Impl& impl) {
    std::size_t presupuesto = porPasada;
    while (presupuesto > 0 && !impl.envios.empty()) {
      auto paso = std::move(impl.envios.front());
      impl.envios.pop_front();
      bool otra = false;
      impl.proteger("envío", [&] { otra = paso(presupuesto); });
      if (otra) impl.envios.push_back(std::move(paso));
    }
    impl.bombeando = false;
    if (!impl.envios.empty()) bombear(impl);
  }

  // The message is out (or will never be): the connection closes, and the completion runs.
  void terminarEnvio(std::error_code ec, AlEnviar alEnviar) {
    cerrarAhora();
    completar(ec, std::move(alEnviar));
  }

  // Runs a send's completion from the queue (this thread is inside the event loop, which runs
  // it before it could end).
  void completar(std::error_code ec, AlEnviar alEnviar) {
    asio::post(impl().io, [yo = shared_from_this(), ec, alEnviar = std::move(alEnviar)] {
      yo->impl().proteger("envío", [&] { alEnviar(ec); });
    });
  }

  std::shared_ptr<Contexto> contexto_;  // first, so the socket goes before the event machinery
  // Used by the Contexto's thread; sigueAbierta() (any thread) only peeks at the descriptor,
  // under cierre_, which every close also holds.
  tcp::socket socket_;
  const sockets::Nativo nativo_;

  // Taken by the Contexto's thread to close socket_, and by sigueAbierta() (any thread) to ask
  // about it. Nothing else is locked while it is held (Asio's own locks aside).
  Exclusion cierre_;
  bool cerrada_ RQ_GUARDADO_POR(cierre_) = false;

  // On the Contexto's thread only.
  std::function<void()> alCerrar_;    // the listener's count of open connections
  bool enviando_ = false;             // the message was given: nothing more is sent
  bool leidoAlInstante_ = false;      // the first receive has read at once
  bool dadoAAsio_ = false;            // enAsio() has run
};

}  // namespace

std::shared_ptr<Conexion> aceptada(const std::shared_ptr<Contexto>& contexto, Aceptado aceptado,
                                   std::function<void()> alCerrar) {
  auto conexion = std::make_shared<ConexionTcp>(contexto, std::move(aceptado), std::move(alCerrar));
  if (!contexto->impl().registrar(conexion)) conexion->cerrarAhora();
  return conexion;
}

}  // namespace rq::red
