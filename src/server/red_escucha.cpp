// The socket layer's TCP listener on 127.0.0.1.
#include <cassert>
#include <cerrno>
#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/sockets.h"
#include "red_interno.h"

namespace rq::red {
namespace {

using asio::ip::tcp;

// How long accepting pauses after a failure such as running out of file descriptors; the
// pending connections wait in the kernel's backlog meanwhile.
constexpr auto pausaAceptar = std::chrono::milliseconds(50);

class EscuchaTcp final : public Escucha, public Cerrable, public std::enable_shared_from_this<EscuchaTcp> {
 public:
  EscuchaTcp(std::shared_ptr<Contexto> contexto, std::uint16_t puerto)
      : contexto_(std::move(contexto)), aceptador_(contexto_->impl().io), pausa_(contexto_->impl().io) {
    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), puerto);
    std::error_code ec;
    // Made here rather than by Asio, which leaves it inheritable: close-on-exec, so that no program
    // the agent starts (the browser, through the menu) holds the port after the agent has quit.
    const int fd = sockets::abrir(AF_INET, true);
    if (fd < 0) {
      ec = {errno, std::system_category()};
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

  void cerrarAhora() override {
    assert(contexto_->enEsteHilo());
    if (cerrada_) return;
    cerrada_ = true;
    std::error_code ec;
    aceptador_.close(ec);
    pausa_.cancel();
    contexto_->impl().quitar(shared_from_this());
  }

 private:
  // Takes every waiting connection (a bounded number per turn, so connections already accepted
  // get their turn), then waits for more.
  void aceptar() {
    constexpr int porTurno = 64;
    for (int i = 0; i < porTurno; ++i) {
      if (cerrada_) return;
      sockaddr_in par{};
      socklen_t largo = sizeof par;
      const int fd = sockets::aceptar(aceptador_.native_handle(), true, &par, &largo);
      if (fd >= 0) {
        if (!admitida(fd, par)) continue;
        const std::shared_ptr<Conexion> conexion = aceptada(contexto_, fd);
        if (!contexto_->impl().proteger("aceptación", [&] { alAceptar_(conexion); })) conexion->cancelar();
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

  // Asks `admitir_` about a connection just accepted; one refused (or whose question threw) is
  // closed here, before anything is read from it.
  bool admitida(int fd, const sockaddr_in& par) {
    if (!admitir_) return true;
    bool si = false;
    contexto_->impl().proteger("admisión", [&] {
      si = admitir_(dueno::Extremo{ntohl(par.sin_addr.s_addr), ntohs(par.sin_port)},
                    dueno::Extremo{0x7F000001, puerto_});
    });
    if (!si) ::close(fd);
    return si;
  }

  std::shared_ptr<Contexto> contexto_;
  tcp::acceptor aceptador_;
  asio::steady_timer pausa_;
  AlAceptar alAceptar_;
  Admitir admitir_;
  std::uint16_t puerto_ = 0;
  bool cerrada_ = false;  // on the Contexto's thread only
};

}  // namespace

std::shared_ptr<Escucha> Escucha::crear(std::shared_ptr<Contexto> contexto, std::uint16_t puerto) {
  return std::make_shared<EscuchaTcp>(std::move(contexto), puerto);
}

}  // namespace rq::red
