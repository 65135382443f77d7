#include "platform/relevo.h"

#include <cerrno>

#include "platform/error.h"

#if defined(__linux__)
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <cstring>

#include "platform/exclusion.h"
#elif defined(__APPLE__) || defined(_WIN32)
#else
#error "relevo.cpp: sistema no contemplado"
#endif

namespace rq::relevo {

std::optional<std::string> nombre(std::string_view asiento) {
  if (asiento.empty() || asiento.size() > 64) return std::nullopt;
  for (const char c : asiento) {
    const bool valido = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!valido) return std::nullopt;
  }
  return std::string(1, '\0') + "com.tarsen.rivivu-quibel.relevo." + std::string(asiento);
}

#if defined(__linux__)

namespace {

// The one byte that goes with the descriptor, and the comer's answer once it holds it.
constexpr char kListo = 'R';
// How long the giver waits for that answer before it keeps its copy and goes on offering.
constexpr int kEsperaAcuseMs = 1000;

sockaddr_un direccion(const std::string& nombre, socklen_t& largo) {
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  const std::size_t n = std::min(nombre.size(), sizeof dir.sun_path);
  std::memcpy(dir.sun_path, nombre.data(), n);
  largo = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  return dir;
}

bool esperarLectura(int fd, int esperaMs) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, esperaMs);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

class OfertaLinux final : public Oferta, public std::enable_shared_from_this<OfertaLinux> {
 public:
  OfertaLinux(BucleEventos& bucle, Ejecutor& donde, int abstracto, sockets::Nativo escucha, Admitir admitir,
              AlEntregar alEntregar)
      : bucle_(bucle),
        donde_(donde),
        espera_(std::make_shared<asio::posix::stream_descriptor>(bucle.contexto(), abstracto)),
        admitir_(std::move(admitir)),
        alEntregar_(std::move(alEntregar)),
        escucha_(escucha) {}

  ~OfertaLinux() override {
    if (const std::optional<sockets::Nativo> propia = retirar()) sockets::cerrar(*propia);
  }

  // On the loop: the next comer accepted and its user read; it is answered on `donde_`.
  void esperar() {
    espera_->async_wait(asio::posix::stream_descriptor::wait_read, [debil = weak_from_this(), espera = espera_](
                                                                      const asio::error_code& error) {
      const auto yo = debil.lock();
      if (!yo || error) return;
      const int conexion = sockets::aceptar(espera->native_handle(), false);
      if (conexion >= 0) {
        const std::optional<uid_t> uid = sockets::uidDelPar(conexion);
        yo->donde_.async([debil, conexion, uid] {
          if (const auto oferta = debil.lock(); oferta && uid) {
            oferta->atender(conexion, *uid);
          }
          ::close(conexion);
        });
      }
      yo->esperar();
    });
  }

  std::optional<sockets::Nativo> retirar() override {
    std::optional<sockets::Nativo> propia;
    {
      Cerrojo cerrojo(mutex_);
      if (escucha_ >= 0) propia = escucha_;
      escucha_ = -1;
    }
    dejarDeEsperar();
    return propia;
  }

 private:
  // On `donde_`: the comer checked, the listener sent, its answer waited for.
  void atender(int conexion, uid_t uid) {
    if (!admitir_(uid)) return;
    {
      Cerrojo cerrojo(mutex_);
      if (escucha_ < 0) return;
      char dato = kListo;
      iovec iov{&dato, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr mensaje{};
      mensaje.msg_iov = &iov;
      mensaje.msg_iovlen = 1;
      mensaje.msg_control = control;
      mensaje.msg_controllen = sizeof control;
      cmsghdr* cabecera = CMSG_FIRSTHDR(&mensaje);
      cabecera->cmsg_level = SOL_SOCKET;
      cabecera->cmsg_type = SCM_RIGHTS;
      cabecera->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cabecera), &escucha_, sizeof(int));
      if (::sendmsg(conexion, &mensaje, MSG_NOSIGNAL) != 1) return;
      // Closed only once the comer says it holds it: a comer that dies with the descriptor still
      // in flight would take the only copy with it, and free the port.
      char acuse = 0;
      if (!esperarLectura(conexion, kEsperaAcuseMs) || ::recv(conexion, &acuse, 1, 0) != 1 || acuse != kListo) return;
      sockets::cerrar(escucha_);
      escucha_ = -1;
    }
    dejarDeEsperar();
    if (alEntregar_) alEntregar_(uid);
  }

  // Closed on the loop, whose object it is, and waited for: the name is free again on return,
  // for an offer made right after (a session that goes behind again at once). The wait under way
  // ends with an error.
  void dejarDeEsperar() {
    const auto cerrar = [espera = espera_] {
      asio::error_code error;
      espera->close(error);
    };
    if (bucle_.enEsteHilo()) return cerrar();
    try {
      bucle_.sync(cerrar);
    } catch (const std::runtime_error&) {
      // The loop has ended (the program ends): nothing waits on the name any more.
    }
  }

  BucleEventos& bucle_;
  Ejecutor& donde_;
  const std::shared_ptr<asio::posix::stream_descriptor> espera_;  // the abstract socket; the loop's
  const Admitir admitir_;
  const AlEntregar alEntregar_;
  Exclusion mutex_;
  sockets::Nativo escucha_ RQ_GUARDADO_POR(mutex_);  // -1 once handed over or withdrawn
};

}  // namespace

bool disponible() { return true; }

std::shared_ptr<Oferta> Oferta::ofrecer(BucleEventos& bucle, Ejecutor& dondeAdmitir, const std::string& nombre,
                                        sockets::Nativo escucha, Admitir admitir, AlEntregar alEntregar) {
  const int abstracto = sockets::abrir(AF_UNIX, true);
  if (abstracto < 0) throw Error("relevo", errno, "no se pudo abrir el socket del relevo");
  socklen_t largo = 0;
  const sockaddr_un dir = direccion(nombre, largo);
  if (::bind(abstracto, reinterpret_cast<const sockaddr*>(&dir), largo) != 0 || ::listen(abstracto, 4) != 0) {
    const int codigo = errno;
    ::close(abstracto);
    throw Error("relevo", codigo, "no se pudo ofrecer el puerto en el socket del relevo");
  }
  auto oferta = std::make_shared<OfertaLinux>(bucle, dondeAdmitir, abstracto, escucha, std::move(admitir),
                                              std::move(alEntregar));
  bucle.async([oferta] { oferta->esperar(); });
  bucle.asegurarQueCorra();
  return oferta;
}

std::optional<sockets::Nativo> pedir(const std::string& nombre, const Admitir& admitir, int esperaMs) {
  const int fd = sockets::abrir(AF_UNIX, false);
  if (fd < 0) return std::nullopt;
  socklen_t largo = 0;
  const sockaddr_un dir = direccion(nombre, largo);
  int r;
  do r = ::connect(fd, reinterpret_cast<const sockaddr*>(&dir), largo);
  while (r != 0 && errno == EINTR);
  const std::optional<uid_t> dador = r == 0 ? sockets::uidDelPar(fd) : std::nullopt;
  if (!dador || !admitir(*dador) || !esperarLectura(fd, esperaMs)) {
    ::close(fd);
    return std::nullopt;
  }
  char dato = 0;
  iovec iov{&dato, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msghdr mensaje{};
  mensaje.msg_iov = &iov;
  mensaje.msg_iovlen = 1;
  mensaje.msg_control = control;
  mensaje.msg_controllen = sizeof control;
  std::optional<sockets::Nativo> escucha;
  if (::recvmsg(fd, &mensaje, MSG_CMSG_CLOEXEC) == 1 && dato == kListo) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&mensaje); c; c = CMSG_NXTHDR(&mensaje, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t cuantos = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < cuantos; ++i) {
        int recibido = -1;
        std::memcpy(&recibido, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        // One listener is what a giver sends; anything more is not kept open.
        if (!escucha) escucha = recibido;
        else ::close(recibido);
      }
    }
  }
  if (escucha) {
    const char acuse = kListo;
    if (sockets::enviar(fd, &acuse, 1) != 1) {
      // The giver did not hear it and keeps its copy: two holders would be worse than none taken.
      ::close(*escucha);
      escucha.reset();
    }
  }
  ::close(fd);
  return escucha;
}

#elif defined(__APPLE__) || defined(_WIN32)

bool disponible() { return false; }

std::shared_ptr<Oferta> Oferta::ofrecer(BucleEventos&, Ejecutor&, const std::string&, sockets::Nativo, Admitir,
                                        AlEntregar) {
  throw Error("relevo", ENOSYS, "este sistema no pasa el puerto entre sesiones");
}

std::optional<sockets::Nativo> pedir(const std::string&, const Admitir&, int) { return std::nullopt; }

#endif

}  // namespace rq::relevo
