#include "app/llamada.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/cola.h"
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

// One caller's connection, closed when the last responder lets go of it.
class Cliente {
 public:
  explicit Cliente(int fd) : fd_(fd) {}
  ~Cliente() { ::close(fd_); }
  Cliente(const Cliente&) = delete;
  Cliente& operator=(const Cliente&) = delete;

  int fd() const { return fd_; }
  void responder(Presencia presencia) {
    if (respondido_.exchange(true)) return;
    (void)enviarTodo(fd_, std::string(palabra(presencia)) + "\n");
  }

 private:
  int fd_;
  std::atomic<bool> respondido_{false};
};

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

Escucha::Escucha(archivos::Ruta ruta, AlLlamar alLlamar) : ruta_(std::move(ruta)), alLlamar_(std::move(alLlamar)) {
  sockaddr_un dir{};
  if (!direccion(ruta_, dir)) return;
  // Non-blocking, so that a caller gone between poll() and accept() cannot hold the thread.
  const int fd = sockets::abrir(AF_UNIX, true);
  if (fd < 0) return;
  // Whatever is at the path belongs to an instance that is gone: this one holds the lock.
  ::unlink(ruta_.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&dir), sizeof(dir)) != 0 ||
      ::chmod(ruta_.c_str(), 0600) != 0 || ::listen(fd, 4) != 0 || ::pipe(despertador_) != 0) {
    ::close(fd);
    return;
  }
  for (const int extremo : despertador_) ::fcntl(extremo, F_SETFD, FD_CLOEXEC);
  fd_ = fd;
  hilo_ = hiloNombrado("llamadas", [this] { atender(); });
}

Escucha::~Escucha() {
  if (fd_ < 0) return;
  // Wakes the poll() below, which then ends the thread. (shutdown() on a listening socket would
  // wake a blocked accept() on Linux only.)
  const char fin = 0;
  while (::write(despertador_[1], &fin, 1) < 0 && errno == EINTR) {
  }
  hilo_.join();
  ::close(despertador_[0]);
  ::close(despertador_[1]);
  ::close(fd_);
  ::unlink(ruta_.c_str());
}

void Escucha::atender() {
  for (;;) {
    pollfd espera[2] = {{fd_, POLLIN, 0}, {despertador_[0], POLLIN, 0}};
    if (::poll(espera, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (espera[1].revents != 0) return;  // the listener is being closed
    const int fd = sockets::aceptar(fd_, false);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    auto cliente = std::make_shared<Cliente>(fd);
    if (!parPropio(fd) || !alLlamar_) continue;
    // A caller that connects and sends nothing holds this thread up for a second at most.
    const std::optional<std::string> linea =
        leerLinea(fd, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    alLlamar_(linea ? tokenLimpio(*linea) : std::string(),
              [cliente](Presencia presencia) { cliente->responder(presencia); });
  }
}

}  // namespace rq::llamada
