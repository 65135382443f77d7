#include "app/llamada.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/bucle.h"
#include "platform/exclusion.h"
#include "platform/sockets.h"

namespace rq::llamada {

namespace {

// --- The socket's place -------------------------------------------------------------------

// The socket's address, or false when the path does not fit in one.
bool direccion(const archivos::Ruta& ruta, sockaddr_un& dir) {
  const std::string texto = ruta.string();
  if (texto.empty() || texto.size() >= sizeof(dir.sun_path)) return false;
  std::memset(&dir, 0, sizeof(dir));
  dir.sun_family = AF_UNIX;
  std::memcpy(dir.sun_path, texto.c_str(), texto.size() + 1);
  return true;
}

}  // namespace

bool cabe(const archivos::Ruta& ruta) {
  sockaddr_un dir{};
  return direccion(ruta, dir);
}

std::optional<archivos::Ruta> lugar(const archivos::Ruta& candado, const std::optional<archivos::Ruta>& propia) {
  archivos::Ruta junto = candado;
  junto.replace_extension(".llamada");
  if (cabe(junto)) return junto;
  if (propia && cabe(*propia / junto.filename())) return *propia / junto.filename();
  return std::nullopt;
}

bool socketPropio(const archivos::Ruta& ruta) {
  struct stat datos {};
  return ::lstat(ruta.c_str(), &datos) == 0 && S_ISSOCK(datos.st_mode) && datos.st_uid == ::geteuid();
}

bool parPropio(int fd) {
  const std::optional<uid_t> quien = sockets::uidDelPar(fd);
  return quien && *quien == ::geteuid();
}

namespace {

// --- The exchange -------------------------------------------------------------------------

// The longest line either side reads: a token and its line feed.
constexpr std::size_t largoMaximoLinea = largoMaximoToken + 1;

// The token as it goes on the wire: printable ASCII only, or nothing.
std::string tokenLimpio(std::string_view token) {
  if (token.size() > largoMaximoToken) return {};
  for (const char c : token) {
    if (c < 0x21 || c > 0x7e) return {};
  }
  return std::string(token);
}

// A peer that has gone gives an error, never SIGPIPE (sockets::enviar).
bool enviarTodo(int fd, std::string_view datos) {
  while (!datos.empty()) {
    const ssize_t n = sockets::enviar(fd, datos.data(), datos.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    datos.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first line feed, until `fin`; nothing on EOF, error, overlong line or time-out.
std::optional<std::string> leerLinea(int fd, std::chrono::steady_clock::time_point fin) {
  std::string linea;
  char trozo[128];
  for (;;) {
    const auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    if (resto.count() <= 0) return std::nullopt;
    pollfd espera{fd, POLLIN, 0};
    const int listo = ::poll(&espera, 1, static_cast<int>(resto.count()));
    if (listo < 0 && errno == EINTR) continue;
    if (listo <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, trozo, sizeof(trozo), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    linea.append(trozo, static_cast<std::size_t>(n));
    if (const auto fin_linea = linea.find('\n'); fin_linea != std::string::npos) return linea.substr(0, fin_linea);
    if (linea.size() > largoMaximoLinea) return std::nullopt;
  }
}

}  // namespace

std::optional<Presencia> llamar(const archivos::Ruta& ruta, std::string_view token, std::chrono::milliseconds limite) {
  sockaddr_un dir{};
  if (!direccion(ruta, dir) || !socketPropio(ruta)) return std::nullopt;
  const auto fin = std::chrono::steady_clock::now() + limite;
  // Non-blocking: a listener that does not accept must not hold the second start up.
  const int fd = sockets::abrir(AF_UNIX, true);
  if (fd < 0) return std::nullopt;
  std::optional<Presencia> respuesta;
  // A stranger's listener (the file was swapped between the look and the connection) gets nothing.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dir), sizeof(dir)) == 0 && parPropio(fd) &&
      enviarTodo(fd, tokenLimpio(token) + "\n")) {
    if (const auto linea = leerLinea(fd, fin)) respuesta = presenciaDe(*linea);
  }
  ::close(fd);
  return respuesta;
}

namespace {

using asio::local::stream_protocol;

// What a caller may take before it has sent its line: a second, after which it gets no more time.
constexpr std::chrono::seconds plazoDelLlamante{1};

// The listener's side, on the loop: the listening socket and the function to call, which the
// Receptor's destructor takes away (after that no call reaches it).
struct Oyente {
  explicit Oyente(asio::io_context& c) : contexto(c), escucha(c) {}
  asio::io_context& contexto;
  stream_protocol::acceptor escucha;
  Exclusion mutex;  // held while alLlamar runs: the destructor waits for a call under way
  Receptor::AlLlamar alLlamar RQ_GUARDADO_POR(mutex);

  void llamar(std::string token, Receptor::Responder responder) {
    Cerrojo cerrojo(mutex);
    if (alLlamar) alLlamar(std::move(token), std::move(responder));
  }
};

// One caller's connection, on the loop. Closed when the last responder lets go of it and the loop
// has nothing of it pending.
class Llamante final : public std::enable_shared_from_this<Llamante> {
 public:
  Llamante(asio::io_context& contexto, int fd) : conexion_(contexto), plazo_(contexto) {
    asio::error_code error;
    conexion_.assign(stream_protocol(), fd, error);
    if (error) ::close(fd);
  }

  // Reads the caller's line, a second at most, then hands it to `oyente`.
  void atender(std::shared_ptr<Oyente> oyente) {
    if (!conexion_.is_open()) return;
    plazo_.expires_after(plazoDelLlamante);
    plazo_.async_wait([yo = shared_from_this()](const asio::error_code& error) {
      if (!error) yo->conexion_.cancel();  // the read ends without a line
    });
    asio::async_read_until(conexion_, asio::dynamic_buffer(linea_, largoMaximoLinea), '\n',
                           [yo = shared_from_this(), oyente](const asio::error_code& error, std::size_t largo) {
                             yo->plazo_.cancel();
                             // No line (closed, overlong, too slow): the call comes with no token.
                             const std::string token = error ? std::string() : tokenLimpio(yo->linea_.substr(0, largo - 1));
                             oyente->llamar(token, Receptor::Responder(Respuesta(yo)));
                           });
  }

 private:
  // The responder: sends the word once, on the loop, from whatever thread it is called; its last
  // copy hands the connection back to the loop, where it is closed.
  class Respuesta {
   public:
    explicit Respuesta(std::shared_ptr<Llamante> llamante) : estado_(std::make_shared<Estado>(std::move(llamante))) {}
    void operator()(Presencia presencia) const {
      if (estado_->respondido.exchange(true)) return;
      auto texto = std::make_shared<std::string>(std::string(palabra(presencia)) + "\n");
      Llamante* l = estado_->llamante.get();
      asio::post(l->conexion_.get_executor(), [llamante = estado_->llamante, texto] {
        // A caller that has gone gives an error here, never SIGPIPE (Asio sends without it).
        asio::async_write(llamante->conexion_, asio::buffer(*texto), [llamante, texto](const asio::error_code&, std::size_t) {});
      });
    }

   private:
    struct Estado {
      explicit Estado(std::shared_ptr<Llamante> l) : llamante(std::move(l)) {}
      ~Estado() {
        auto ejecutor = llamante->conexion_.get_executor();
        asio::post(ejecutor, [llamante = std::move(llamante)] {});
      }
      std::shared_ptr<Llamante> llamante;
      std::atomic<bool> respondido{false};
    };
    std::shared_ptr<Estado> estado_;
  };

  stream_protocol::socket conexion_;
  asio::steady_timer plazo_;
  std::string linea_;
};

// Waits on the loop for the listening socket to be ready, then takes every caller that is there.
// Accepted by hand (sockets::aceptar), not by Asio: the connection must be close-on-exec, like
// every socket of the agent.
void esperarLlamantes(std::shared_ptr<Oyente> oyente) {
  oyente->escucha.async_wait(stream_protocol::acceptor::wait_read, [oyente](const asio::error_code& error) {
    if (error) return;  // closed
    for (;;) {
      const int fd = sockets::aceptar(oyente->escucha.native_handle(), true);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;  // none left (EAGAIN), or out of descriptors until one is freed
      }
      // A stranger gets nothing: no read, no call, the connection closed at once.
      if (!parPropio(fd)) {
        ::close(fd);
        continue;
      }
      std::make_shared<Llamante>(oyente->contexto, fd)->atender(oyente);
    }
    esperarLlamantes(oyente);
  });
}

// The Unix-domain socket beside the instance lock.
class ReceptorLocal final : public Receptor {
 public:
  ReceptorLocal(BucleEventos& bucle, archivos::Ruta ruta, AlLlamar alLlamar)
      : ruta_(std::move(ruta)), oyente_(std::make_shared<Oyente>(bucle.contexto())) {
    {
      Cerrojo cerrojo(oyente_->mutex);
      oyente_->alLlamar = std::move(alLlamar);
    }
    sockaddr_un dir{};
    if (!direccion(ruta_, dir)) return;
    const int fd = sockets::abrir(AF_UNIX, true);
    if (fd < 0) return;
    // Whatever is at the path belongs to an instance that is gone: this one holds the lock.
    ::unlink(ruta_.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&dir), sizeof(dir)) != 0 || ::chmod(ruta_.c_str(), 0600) != 0 ||
        ::listen(fd, 4) != 0) {
      ::close(fd);
      return;
    }
    asio::error_code error;
    oyente_->escucha.assign(stream_protocol(), fd, error);
    if (error) {
      ::close(fd);
      return;
    }
    escuchando_ = true;
    bucle.async([oyente = oyente_] { esperarLlamantes(oyente); });
  }

  ~ReceptorLocal() override {
    {
      Cerrojo cerrojo(oyente_->mutex);
      oyente_->alLlamar = nullptr;
    }
    if (!escuchando_) return;
    // A later start must not find a socket that nobody answers any more; the socket itself is the
    // loop's to close.
    ::unlink(ruta_.c_str());
    asio::post(oyente_->escucha.get_executor(), [oyente = oyente_] {
      asio::error_code error;
      oyente->escucha.close(error);
    });
  }

  bool escuchando() const override { return escuchando_; }

 private:
  const archivos::Ruta ruta_;
  const std::shared_ptr<Oyente> oyente_;
  bool escuchando_ = false;
};

}  // namespace

std::unique_ptr<Receptor> Receptor::crear(BucleEventos& bucle, archivos::Ruta ruta, AlLlamar alLlamar) {
  return std::make_unique<ReceptorLocal>(bucle, std::move(ruta), std::move(alLlamar));
}

}  // namespace rq::llamada
