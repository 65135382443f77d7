// The socket layer's TCP listener on 127.0.0.1: Asio's acceptor, waited on with async_wait; the
// peers that wait are accepted here, each with its own end (on Linux and macOS with sockets::aceptar).
#include <cassert>
#include <cerrno>
#include <chrono>
#include <future>
#include <vector>

#if defined(__linux__) || defined(__APPLE__)
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "platform/descriptores.h"
#include "platform/error.h"
#include "platform/sockets.h"
#include "red_interno.h"

namespace rq::red {
namespace {

using asio::ip::tcp;

// How long accepting pauses after a failure such as running out of file descriptors; the
// pending connections wait in the system's backlog meanwhile.
constexpr auto pausaAceptar = std::chrono::milliseconds(50);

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
        puerto_(aceptador_.local_endpoint().port()) {}

  void iniciar(AlAceptar alAceptar, Admitir admitir, AlTope alTope) override {
    contexto_->async([yo = shared_from_this(), alAceptar = std::move(alAceptar), admitir = std::move(admitir),
                      alTope = std::move(alTope)]() mutable {
      if (yo->cerrada_) return;  // closed before it started
      if (!yo->contexto_->impl().registrar(yo)) {
        yo->cerrarAhora();
        return;
      }
      yo->alAceptar_ = std::move(alAceptar);
      yo->admitir_ = std::move(admitir);
      yo->alTope_ = std::move(alTope);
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
    apartada_.cerrar();  // the peer set aside at the cap gets no answer
    pausa_.cancel();
    contexto_->impl().quitar(shared_from_this());
  }

  // One of this listener's connections has closed: accept again if the cap stopped it.
  void liberada() {
    --abiertas_;
    aceptar();
  }

 private:
  // Takes the peers waiting in the backlog, unless it is doing so already, waits for the next
  // one, the listener is closed or paused, or the cap is reached (then the next close calls this
  // again). Each peer is accepted, with its own end, and served on the spot (its request has
  // usually come with it), up to a bounded number per turn; then the turn is given up, behind
  // the connections' own callbacks, and taking goes on from the queue. Only once the backlog is
  // empty does it wait for the listener: under load one wait serves many peers, and no peer
  // that waits already is left for a readiness that the system reported before the wait.
  void aceptar() {
    if (cerrada_ || enPausa_ || esperando_ || tomando_ || siguiendo_ || alTopeArmado_) return;
    if (apartada_.abierto() && abiertas_ < maxAbiertas_) {
      Aceptado socket = std::move(apartada_);
      recibirConexion(std::move(socket), parApartado_);
      if (cerrada_ || esperando_ || tomando_ || siguiendo_) return;  // closed, or taking again from inside
    }
    if (abiertas_ >= maxAbiertas_) {
      if (!apartada_.abierto()) esperarEnElTope();
      return;
    }
    tomar();
  }

  void tomar() {
    constexpr std::size_t porTurno = 64;
    // A connection served here may close inside the loop, and its close asks for accepting
    // again: the loop itself goes on instead.
    tomando_ = true;
    bool vacio = false;
    // The turn's peers are all accepted first (never beyond the cap) and then checked together:
    // one question to the system for all of them.
    turno_.clear();
    for (std::size_t i = 0; i < porTurno && puedeAceptar() && abiertas_ + turno_.size() < maxAbiertas_; ++i) {
      tcp::endpoint par;
      std::error_code ec;
      Aceptado socket = aceptarUna(par, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        vacio = true;
        break;
      }
      if (!ec) {
        turno_.push_back(Llegada{std::move(socket), par});
      } else if (!tratar(ec, Aceptado(), par)) {
        break;
      }
    }
    recibirTurno();
    tomando_ = false;
    if (!puedeAceptar()) {
      aceptar();  // at the cap: waits for a close, or for a peer to make room for
      return;
    }
    if (!vacio) {
      siguiendo_ = true;
      asio::post(contexto_->impl().io, [yo = shared_from_this()] {
        yo->siguiendo_ = false;
        yo->aceptar();
      });
      return;
    }
    esperando_ = true;
    esperarUnPar([yo = shared_from_this()](std::error_code ec, Aceptado socket, const tcp::endpoint& par) {
      yo->esperando_ = false;
      if (yo->cerrada_) return;
      if (yo->tratar(ec, std::move(socket), par)) yo->aceptar();
    });
  }

  // One accept, at once (the listener is non-blocking), with the peer's end in `par`. The socket
  // comes close-on-exec and non-blocking: on Linux from accept4 itself.
  Aceptado aceptarUna(tcp::endpoint& par, std::error_code& ec) {
#if defined(__linux__) || defined(__APPLE__)
    sockaddr_in direccion{};
    socklen_t largo = sizeof direccion;
    const int fd = sockets::aceptar(aceptador_.native_handle(), true, &direccion, &largo);
    if (fd < 0) {
      ec = std::error_code(errno, asio::error::get_system_category());
      return Aceptado();
    }
    par = tcp::endpoint(asio::ip::address_v4(ntohl(direccion.sin_addr.s_addr)), ntohs(direccion.sin_port));
    return Aceptado(fd);
#elif defined(_WIN32)
    tcp::socket socket = aceptador_.accept(par, ec);
    if (!ec) ec = sockets::heredable(socket.native_handle(), false);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return Aceptado();
    return Aceptado(std::move(socket));
#else
#error "accepting a connection: no backend for this system"
#endif
  }

  // At the cap: once a peer waits in the backlog, it is accepted and set aside (one descriptor
  // beyond the cap, never more) and `alTope_` is asked to make room; the next close, the one it
  // makes or a later one, takes the peer set aside in (liberada()). Without `alTope_`, peers
  // simply wait in the backlog for the next close.
  void esperarEnElTope() {
    if (!alTope_) return;
    alTopeArmado_ = true;
    esperarUnPar([yo = shared_from_this()](std::error_code ec, Aceptado socket, const tcp::endpoint& par) {
      yo->alTopeArmado_ = false;
      if (yo->cerrada_) return;
      if (ec) {
        if (yo->tratar(ec, std::move(socket), par)) yo->aceptar();  // nobody after all: wait again
        return;
      }
      if (yo->abiertas_ < yo->maxAbiertas_) {  // one closed meanwhile
        yo->recibirConexion(std::move(socket), par);
        yo->aceptar();
        return;
      }
      yo->apartada_ = std::move(socket);
      yo->parApartado_ = par;
      yo->contexto_->impl().proteger("tope", yo->alTope_);
    });
  }

  // Waits for the next peer and accepts it, with its own end; `listo` then runs with the
  // outcome (would_block when the peer was gone, or taken, by then). Linux and macOS wait for
  // the listener to be readable and accept as tomar() does. On Windows, where Asio waits for a
  // socket's readability with a zero-byte receive that a listening socket refuses, an accept
  // is armed instead.
  template <class Listo>
  void esperarUnPar(Listo listo) {
#if defined(__linux__) || defined(__APPLE__)
    aceptador_.async_wait(tcp::acceptor::wait_read,
                          [yo = shared_from_this(), listo = std::move(listo)](std::error_code ec) mutable {
                            tcp::endpoint par;
                            Aceptado socket;
                            if (!ec && !yo->cerrada_) socket = yo->aceptarUna(par, ec);
                            listo(ec, std::move(socket), par);
                          });
#elif defined(_WIN32)
    auto par = std::make_shared<tcp::endpoint>();
    aceptador_.async_accept(*par, [yo = shared_from_this(), par, listo = std::move(listo)](
                                      std::error_code ec, tcp::socket socket) mutable {
      if (!ec) ec = sockets::heredable(socket.native_handle(), false);
      if (!ec) socket.non_blocking(true, ec);
      listo(ec, ec ? Aceptado() : Aceptado(std::move(socket)), *par);
    });
#else
#error "waiting for a peer: no backend for this system"
#endif
  }

  bool puedeAceptar() const { return !cerrada_ && !enPausa_ && abiertas_ < maxAbiertas_; }

  // One accept's outcome; false once accepting has paused.
  bool tratar(std::error_code ec, Aceptado socket, const tcp::endpoint& par) {
    if (!ec) {
      recibirConexion(std::move(socket), par);
    } else if (ec != asio::error::connection_aborted && ec != asio::error::interrupted &&
               ec != asio::error::would_block && ec != asio::error::try_again) {
      // Out of descriptors (EMFILE, ENFILE) or memory, or another failure of the moment: the
      // connection stays in the backlog; try again shortly instead of spinning or giving up.
      // Asio reports these in its own category, equivalent to no std::errc.
      if (ec == asio::error::no_descriptors ||
          (ec.category() == asio::error::get_system_category() && ec.value() == ENFILE)) {
        descriptores::agotados();
      }
      pausar();
      return false;
    }
    return true;
  }

  void pausar() {
    enPausa_ = true;
    pausa_.expires_after(pausaAceptar);
    pausa_.async_wait([yo = shared_from_this()](std::error_code ec) {
      yo->enPausa_ = false;
      if (!ec) yo->aceptar();
    });
  }

  // A connection just accepted (close-on-exec and non-blocking already), asked about before
  // anything is read from it; one refused is closed here. `par` is this connection's own peer:
  // the peer check asks the system about that very socket.
  void recibirConexion(Aceptado socket, const tcp::endpoint& par) {
    turno_.clear();
    turno_.push_back(Llegada{std::move(socket), par});
    recibirTurno();
  }

  // The connections in `turno_`, checked together and then each served or closed by its own
  // verdict. Once the listener is closed by one of them, the rest are closed unanswered.
  void recibirTurno() {
    if (turno_.empty()) return;
    std::vector<bool> admitidos(turno_.size(), true);
    if (admitir_) admitidos = admitidas();
    std::vector<Llegada> turno = std::move(turno_);
    turno_.clear();
    for (std::size_t i = 0; i < turno.size(); ++i) {
      if (cerrada_) break;
      if (i < admitidos.size() && admitidos[i]) abrirConexion(std::move(turno[i].socket));
      turno[i].socket.cerrar();
    }
    // Its room is kept for the next turn.
    turno.clear();
    if (turno_.empty()) turno_ = std::move(turno);
  }

  void abrirConexion(Aceptado socket) {
    ++abiertas_;
    const std::shared_ptr<Conexion> conexion =
        aceptada(contexto_, std::move(socket), [debil = weak_from_this()] {
          if (auto yo = debil.lock()) yo->liberada();
        });
    if (!contexto_->impl().proteger("aceptación", [&] { alAceptar_(conexion); })) conexion->cancelar();
  }

  // The verdicts on `turno_`'s peers; none (every peer refused) when the check fails.
  std::vector<bool> admitidas() {
    std::vector<dueno::Extremo> pares;
    pares.reserve(turno_.size());
    for (const Llegada& l : turno_) pares.push_back(dueno::Extremo{l.par.address().to_v4().to_uint(), l.par.port()});
    std::vector<bool> si;
    contexto_->impl().proteger("admisión", [&] { si = admitir_(pares, dueno::Extremo{loopback.to_uint(), puerto_}); });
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
  AlTope alTope_;
  std::size_t abiertas_ = 0;     // accepted connections not yet closed
  bool esperando_ = false;       // waiting for the listener to be readable
  bool tomando_ = false;         // taking the peers that wait (tomar())
  bool siguiendo_ = false;       // taking goes on in a later turn
  bool alTopeArmado_ = false;    // at the cap, waiting for a peer to make room for
  Aceptado apartada_;            // the peer that came at the cap, until there is room
  tcp::endpoint parApartado_;
  // The peers of one turn between their accepting and their check.
  struct Llegada {
    Aceptado socket;
    tcp::endpoint par;
  };
  std::vector<Llegada> turno_;
  bool enPausa_ = false;      // waiting out a failure to accept
  bool cerrada_ = false;
};

}  // namespace

namespace {

// A listener bound to 127.0.0.1:`puerto`, close-on-exec (Asio leaves its sockets inheritable: no
// program the agent starts, the browser through the menu, may hold the port after the agent has
// quit), non-blocking.
tcp::acceptor abrirAceptador(asio::io_context& io, std::uint16_t puerto) {
  const tcp::endpoint local(loopback, puerto);
  tcp::acceptor aceptador(io);
  std::error_code ec;
  aceptador.open(local.protocol(), ec);
  if (!ec) ec = sockets::heredable(aceptador.native_handle(), false);
  if (!ec) ec = sockets::reservarDireccion(aceptador.native_handle());
  if (!ec) aceptador.bind(local, ec);
  if (!ec) aceptador.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) aceptador.non_blocking(true, ec);
  if (ec) throw errorDeRed("No se pudo escuchar en 127.0.0.1:" + std::to_string(puerto), ec);
  return aceptador;
}

}  // namespace

std::shared_ptr<Escucha> Escucha::crear(std::shared_ptr<Contexto> contexto, std::uint16_t puerto,
                                        std::size_t maxAbiertas) {
  tcp::acceptor aceptador = abrirAceptador(contexto->impl().io, puerto);
  return std::make_shared<EscuchaTcp>(std::move(contexto), std::move(aceptador), maxAbiertas);
}

std::optional<sockets::Nativo> Escucha::reservar(std::uint16_t puerto) {
  asio::io_context io;
  try {
    tcp::acceptor aceptador = abrirAceptador(io, puerto);
    std::error_code ec;
    const sockets::Nativo nativo = aceptador.release(ec);
    if (!ec) return nativo;
  } catch (const Error&) {
  }
  return std::nullopt;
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
  aceptador.non_blocking(true, ec);
  if (ec) throw devolver("no se pudo hacer no bloqueante", ec);
  return std::make_shared<EscuchaTcp>(std::move(contexto), std::move(aceptador), maxAbiertas);
}

}  // namespace rq::red
