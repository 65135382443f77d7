// The socket layer's TCP listener on 127.0.0.1: Asio's acceptor. On Linux and macOS it waits
// until the listener is readable and then takes every connection waiting, each already
// close-on-exec and non-blocking and with its peer's address (accept4 on Linux), which spares
// the calls that async_accept would make after it for each one; on Windows it accepts with
// async_accept.
#include <cassert>
#include <chrono>
#include <future>

#if defined(__linux__) || defined(__APPLE__)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#elif defined(_WIN32)
#else
#error "the listener's accept path has no backend for this platform"
#endif

#include "platform/error.h"
#include "red_interno.h"

namespace rq::red {
namespace {

using asio::ip::tcp;

// How long accepting pauses after a failure such as running out of file descriptors; the
// pending connections wait in the system's backlog meanwhile.
constexpr auto pausaAceptar = std::chrono::milliseconds(50);
// The most connections taken from the backlog in one go.
[[maybe_unused]] constexpr int tandaMaxima = 32;

const asio::ip::address_v4 loopback = asio::ip::address_v4::loopback();

Error errorDeRed(const std::string& que, const std::error_code& ec) {
  return Error("red", ec.value(), que + ": " + ec.message());
}

class EscuchaTcp final : public Escucha, public Cerrable, public std::enable_shared_from_this<EscuchaTcp> {
 public:
  EscuchaTcp(std::shared_ptr<Contexto> contexto, tcp::acceptor aceptador, std::size_t maxAbiertas)
      : contexto_(std::move(contexto)),
        aceptador_(std::move(aceptador)),
        pausa_(contexto_->impl().io),
        maxAbiertas_(maxAbiertas),
        puerto_(aceptador_.local_endpoint().port()) {
#if defined(__linux__) || defined(__APPLE__)
    // The backlog is taken until the system says it is empty, which a blocking socket never says.
    std::error_code ec;
    aceptador_.non_blocking(true, ec);
    if (ec) throw errorDeRed("No se pudo escuchar sin bloquear", ec);
#endif
  }

  void iniciar(AlAceptar alAceptar, Admitir admitir) override {
    contexto_->async([yo = shared_from_this(), alAceptar = std::move(alAceptar), admitir = std::move(admitir)]() mutable {
      if (yo->cerrada_) return;  // closed before it started
      if (!yo->contexto_->impl().registrar(yo)) {
        yo->cerrarAhora();
        return;
      }
      yo->alAceptar_ = std::move(alAceptar);
      yo->admitir_ = std::move(admitir);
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

  std::optional<sockets::Nativo> soltar() override {
    if (contexto_->enEsteHilo()) return soltarAhora();
    auto soltado = std::make_shared<std::promise<std::optional<sockets::Nativo>>>();
    std::future<std::optional<sockets::Nativo>> futuro = soltado->get_future();
    if (!contexto_->impl().publicar([yo = shared_from_this(), soltado] { soltado->set_value(yo->soltarAhora()); })) {
      return std::nullopt;  // shut down: apagar() has closed it
    }
    return futuro.get();
  }

  void cerrarAhora() override {
    assert(contexto_->enEsteHilo());
    if (cerrada_) return;
    cerrada_ = true;
    std::error_code ec;
    aceptador_.close(ec);
    pausa_.cancel();
    contexto_->impl().quitar(shared_from_this());
  }

  // One of this listener's connections has closed: accept again if the cap stopped it.
  void liberada() {
    --abiertas_;
    aceptar();
  }

 private:
  // Arms the next accept, unless one is armed, the listener is closed or paused, or the cap is
  // reached (then the next close arms it).
  void aceptar() {
    if (cerrada_ || aceptando_ || enPausa_ || tomando_ || abiertas_ >= maxAbiertas_) return;
#if defined(__linux__) || defined(__APPLE__)
    // Whatever waits is taken before waiting: the system tells of new connections once, as they
    // come, so a wait armed with some left in the backlog would not end for them.
    if (!tomarEsperando()) return;
    aceptando_ = true;
    aceptador_.async_wait(tcp::acceptor::wait_read, [yo = shared_from_this()](std::error_code ec) {
      yo->aceptando_ = false;
      if (yo->cerrada_ || ec) return;  // closed or given up: operation_aborted
      yo->aceptar();
    });
#elif defined(_WIN32)
    aceptando_ = true;
    aceptador_.async_accept([yo = shared_from_this()](std::error_code ec, tcp::socket socket) {
      yo->aceptando_ = false;
      if (yo->cerrada_) return;
      if (!ec) {
        std::error_code fallo;
        const tcp::endpoint par = socket.remote_endpoint(fallo);
        if (!fallo) socket.non_blocking(true, fallo);
        if (!fallo) fallo = sockets::heredable(socket.native_handle(), false);
        if (!fallo) yo->recibirConexion(std::move(socket), par);
      } else if (!pasajero(ec)) {
        yo->pausar();
        return;
      }
      yo->aceptar();
    });
#endif
  }

  // A failure of one accept that says nothing about the next one.
  static bool pasajero(const std::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
           ec == asio::error::would_block || ec == asio::error::try_again;
  }

#if defined(__linux__) || defined(__APPLE__)
  // Accepts what waits in the backlog, up to the cap. Returns whether the backlog is empty now
  // (the wait may be armed); false when the cap, a close or a failure stopped it. Out of
  // descriptors (EMFILE, ENFILE) or memory, or another failure of the moment: the connection
  // stays in the backlog and accepting pauses shortly, instead of spinning or giving up.
  bool tomarEsperando() {
    // A connection answered and closed while it is accepted calls aceptar() again: this loop
    // goes on instead of a nested one.
    tomando_ = true;
    const struct Fin {
      bool& tomando;
      ~Fin() { tomando = false; }
    } fin{tomando_};
    for (int tanda = 0; !cerrada_ && abiertas_ < maxAbiertas_; ++tanda) {
      if (tanda == tandaMaxima) {
        // Clients that keep coming must not hold up the connections already open: the rest
        // is taken after what else waits on the thread.
        aceptando_ = true;
        asio::post(contexto_->impl().io, [yo = shared_from_this()] {
          yo->aceptando_ = false;
          yo->aceptar();
        });
        return false;
      }
      sockaddr_in direccion{};
      socklen_t largo = sizeof direccion;
      const int fd = sockets::aceptar(aceptador_.native_handle(), true, &direccion, &largo);
      if (fd < 0) {
        const std::error_code ec(errno, asio::error::get_system_category());
        if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
        if (pasajero(ec)) continue;
        pausar();
        return false;
      }
      tcp::socket socket(contexto_->impl().io);
      std::error_code ec;
      socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      // Asio's own reads and writes need to know the socket does not block.
      socket.non_blocking(true, ec);
      if (ec) continue;  // closed with `socket`
      recibirConexion(std::move(socket),
                      tcp::endpoint(asio::ip::address_v4(ntohl(direccion.sin_addr.s_addr)), ntohs(direccion.sin_port)));
    }
    return false;
  }
#endif

  void pausar() {
    enPausa_ = true;
    pausa_.expires_after(pausaAceptar);
    pausa_.async_wait([yo = shared_from_this()](std::error_code ec) {
      yo->enPausa_ = false;
      if (!ec) yo->aceptar();
    });
  }

  // A connection just accepted, close-on-exec and non-blocking, asked about before anything is
  // read from it; one refused is closed here.
  void recibirConexion(tcp::socket socket, const tcp::endpoint& par) {
    if (admitir_ && !admitido(par)) return;
    ++abiertas_;
    const std::shared_ptr<Conexion> conexion =
        aceptada(contexto_, std::move(socket), [debil = weak_from_this()] {
          if (auto yo = debil.lock()) yo->liberada();
        });
    if (!contexto_->impl().proteger("aceptación", [&] { alAceptar_(conexion); })) conexion->cancelar();
  }

  bool admitido(const tcp::endpoint& par) {
    bool si = false;
    contexto_->impl().proteger("admisión", [&] {
      si = admitir_(dueno::Extremo{par.address().to_v4().to_uint(), par.port()},
                    dueno::Extremo{loopback.to_uint(), puerto_});
    });
    return si;
  }

  std::optional<sockets::Nativo> soltarAhora() {
    assert(contexto_->enEsteHilo());
    if (cerrada_) return std::nullopt;
    std::error_code ec;
    // Ends the pending accept (operation_aborted) and lets go of the socket, still listening.
    const sockets::Nativo nativo = aceptador_.release(ec);
    if (ec) {
      cerrarAhora();
      return std::nullopt;
    }
    cerrarAhora();  // closes nothing any more: only takes this listener out of the registry
    return nativo;
  }

  std::shared_ptr<Contexto> contexto_;
  tcp::acceptor aceptador_;
  asio::steady_timer pausa_;
  const std::size_t maxAbiertas_;
  const std::uint16_t puerto_;

  // On the Contexto's thread only.
  AlAceptar alAceptar_;
  Admitir admitir_;
  std::size_t abiertas_ = 0;  // accepted connections not yet closed
  bool aceptando_ = false;    // an accept is armed
  bool tomando_ = false;      // the backlog is being taken
  bool enPausa_ = false;      // waiting out a failure to accept
  bool cerrada_ = false;
};

}  // namespace

std::shared_ptr<Escucha> Escucha::crear(std::shared_ptr<Contexto> contexto, std::uint16_t puerto,
                                        std::size_t maxAbiertas) {
  const tcp::endpoint local(loopback, puerto);
  tcp::acceptor aceptador(contexto->impl().io);
  std::error_code ec;
  aceptador.open(local.protocol(), ec);
  // Asio leaves its sockets inheritable: close-on-exec, so that no program the agent starts
  // (the browser, through the menu) holds the port after the agent has quit.
  if (!ec) ec = sockets::heredable(aceptador.native_handle(), false);
  if (!ec) ec = sockets::reservarDireccion(aceptador.native_handle());
  if (!ec) aceptador.bind(local, ec);
  if (!ec) aceptador.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw errorDeRed("No se pudo escuchar en 127.0.0.1:" + std::to_string(puerto), ec);
  return std::make_shared<EscuchaTcp>(std::move(contexto), std::move(aceptador), maxAbiertas);
}

std::shared_ptr<Escucha> Escucha::adoptar(std::shared_ptr<Contexto> contexto, sockets::Nativo escucha,
                                          std::size_t maxAbiertas) {
  tcp::acceptor aceptador(contexto->impl().io);
  std::error_code ec;
  aceptador.assign(tcp::v4(), escucha, ec);
  if (ec) throw errorDeRed("No se pudo tomar el socket de escucha entregado", ec);
  // From here on a failure gives the handle back to the caller, still open.
  const auto devolver = [&](const std::string& que, std::error_code causa) {
    std::error_code ignorado;
    aceptador.release(ignorado);
    return errorDeRed("No se pudo tomar el socket de escucha entregado: " + que, causa);
  };
  asio::detail::socket_option::boolean<SOL_SOCKET, SO_ACCEPTCONN> escuchando;
  aceptador.get_option(escuchando, ec);
  if (ec) throw devolver("no es un socket", ec);
  const tcp::endpoint local = aceptador.local_endpoint(ec);
  if (ec) throw devolver("sin dirección", ec);
  if (!escuchando.value() || local.address() != asio::ip::address(loopback)) {
    throw devolver("no escucha en 127.0.0.1", asio::error::invalid_argument);
  }
  ec = sockets::heredable(aceptador.native_handle(), false);
  if (ec) throw devolver("no se pudo cerrar al ejecutar", ec);
  return std::make_shared<EscuchaTcp>(std::move(contexto), std::move(aceptador), maxAbiertas);
}

}  // namespace rq::red
