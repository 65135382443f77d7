// Linux: the kernel's socket diagnostics (sock_diag) answer who owns a TCP socket; /proc/net/tcp
// is read only when a netlink socket cannot be had.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/dueno_diag.h"
#include "platform/dueno_socket.h"

namespace rq::dueno {
namespace {

constexpr std::uint32_t loopback = 0x7F000001;

}  // namespace

// A netlink socket for sock_diag, opened when first needed and kept.
class Sondeo::Enlace {
 public:
  ~Enlace() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The socket, or -1 when none can be had.
  int fd() {
    if (fd_ < 0) {
      fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      if (fd_ >= 0) {
        // The kernel answers within the send; the limit only guards against a kernel that
        // does not, so that no caller can hang here.
        timeval limite{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
      }
    }
    return fd_;
  }
  // After a failure the socket may hold a stale answer: the next question gets a fresh one.
  void descartar() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint32_t siguienteSecuencia() { return ++secuencia_; }
  // `n` numbers in a row for one batch; the first of them.
  std::uint32_t reservarSecuencias(std::size_t n) {
    const std::uint32_t primera = secuencia_ + 1;
    secuencia_ += static_cast<std::uint32_t>(n);
    return primera;
  }
  // Room to receive `n` answers, kept between batches.
  std::vector<char>& recepcion(std::size_t n) {
    if (recepcion_.size() < n * lugarPorRespuesta) recepcion_.resize(n * lugarPorRespuesta);
    return recepcion_;
  }
  // One answer's datagram: a socket message with its attributes, or an error that repeats the
  // question, is a few hundred bytes.
  static constexpr std::size_t lugarPorRespuesta = 1024;

 private:
  int fd_ = -1;
  std::uint32_t secuencia_ = 0;
  std::vector<char> recepcion_;
};

namespace {

using Enlace = Sondeo::Enlace;

enum class Resultado { bien, sinSocket, fallo };

// Sends one inet_diag request and hands every socket message of the answer to `cadaUno`.
Resultado preguntar(Enlace& e, inet_diag_req_v2 pedido, bool volcado,
                    const std::function<void(const inet_diag_msg&)>& cadaUno) {
  const int fd = e.fd();
  if (fd < 0) return Resultado::sinSocket;
  struct {
    nlmsghdr cabecera;
    inet_diag_req_v2 pedido;
  } mensaje{};
  mensaje.cabecera.nlmsg_len = sizeof mensaje;
  mensaje.cabecera.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  mensaje.cabecera.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (volcado ? NLM_F_DUMP : 0));
  mensaje.cabecera.nlmsg_seq = e.siguienteSecuencia();
  mensaje.pedido = pedido;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd, &mensaje, sizeof mensaje, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof mensaje)) {
    e.descartar();
    return Resultado::fallo;
  }
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    do {
      n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      e.descartar();
      return Resultado::fallo;
    }
    auto largo = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, largo); h = NLMSG_NEXT(h, largo)) {
      if (h->nlmsg_seq != mensaje.cabecera.nlmsg_seq) continue;  // a late answer to an earlier question
      if (h->nlmsg_type == NLMSG_DONE) return Resultado::bien;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // An exact question about a socket that does not exist is answered ENOENT.
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT ? Resultado::bien
                                                                                         : Resultado::fallo;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        cadaUno(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
        if (!volcado) return Resultado::bien;
      }
    }
  }
}

std::optional<std::string> leerTodo(const char* ruta) {
  std::ifstream archivo(ruta);
  if (!archivo) return std::nullopt;
  std::ostringstream texto;
  texto << archivo.rdbuf();
  return texto.str();
}

// "0100007F:B8CF" as /proc/net/tcp prints an IPv4 end: the address as the kernel stores it (network
// order) printed as a native number, the port in host order.
std::optional<Extremo> extremoDeTabla(std::string_view texto) {
  const auto dos = texto.find(':');
  if (dos != 8 || texto.size() != 13) return std::nullopt;
  std::uint32_t crudo = 0;
  unsigned int puerto = 0;
  if (std::from_chars(texto.data(), texto.data() + 8, crudo, 16).ptr != texto.data() + 8 ||
      std::from_chars(texto.data() + 9, texto.data() + 13, puerto, 16).ptr != texto.data() + 13) {
    return std::nullopt;
  }
  return Extremo{ntohl(crudo), static_cast<std::uint16_t>(puerto)};
}

// The fallback, bounded: read up to the matching row only, and at most `ritmo` allows. Another
// user who opens sockets by the thousands makes each read longer and, by connecting, more
// frequent; beyond the allowance the owner is unknown (the service closes such a peer unread).
std::optional<Fila> enProcNetTcp(const Extremo& local, const std::optional<Extremo>& remoto) {
  static std::mutex mutex;
  static Ritmo ritmo(lecturasPorSegundo, lecturasSeguidas);
  {
    std::lock_guard cerrojo(mutex);
    const double ahora = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (!ritmo.tomar(ahora)) return std::nullopt;
  }
  std::ifstream tabla("/proc/net/tcp");
  if (!tabla) return std::nullopt;
  return enTablaTcp(tabla, local, remoto);
}

// The process that holds the socket with inode `inodo`, and its program name, when /proc shows it.
void buscarProceso(std::uint64_t inodo, Escuchante& escuchante) {
  const std::string buscado = "socket:[" + std::to_string(inodo) + "]";
  std::error_code error;
  for (const auto& proceso : std::filesystem::directory_iterator("/proc", error)) {
    const std::string nombre = proceso.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(nombre.data(), nombre.data() + nombre.size(), pid).ptr != nombre.data() + nombre.size()) continue;
    std::error_code e;
    for (const auto& fd : std::filesystem::directory_iterator(proceso.path() / "fd", e)) {
      std::error_code l;
      if (std::filesystem::read_symlink(fd.path(), l).string() != buscado) continue;
      escuchante.pid = pid;
      if (const auto comm = leerTodo((proceso.path() / "comm").c_str())) {
        escuchante.programa = comm->substr(0, comm->find('\n'));
      }
      return;
    }
  }
}

bool esLoopbackOTodas(const inet_diag_msg& m) {
  if (m.idiag_family == AF_INET) {
    const std::uint32_t ip = ntohl(m.id.idiag_src[0]);
    return ip == loopback || ip == INADDR_ANY;
  }
  // IPv6: every address (::), which also takes IPv4 unless the socket is IPv6-only, or
  // 127.0.0.1 mapped (::ffff:127.0.0.1).
  const std::uint32_t* a = m.id.idiag_src;
  return a[0] == 0 && a[1] == 0 &&
         ((a[2] == 0 && a[3] == 0) || (a[2] == htonl(0xFFFF) && a[3] == htonl(loopback)));
}

// Only a full socket's owner says who holds the peer's end: the kernel reports a TIME_WAIT or
// request socket, which no process holds, as uid 0, and a listener when no connection matches.
bool esDeUnProceso(std::uint8_t estado) {
  constexpr std::uint8_t nuevoSynRecibido = 12;  // TCP_NEW_SYN_RECV, a request socket
  return estado != TCP_LISTEN && estado != TCP_TIME_WAIT && estado != nuevoSynRecibido;
}

// One exchange for the whole batch: a single send carries every question, as consecutive
// netlink messages that the kernel answers one after another before the send returns, so a
// single receive of several datagrams takes every answer that is coming. A question without an
// answer (the kernel failed it, or the exchange failed) is asked of /proc/net/tcp, within its
// allowance.
std::vector<std::optional<uid_t>> preguntarLote(Enlace& e, const std::vector<Pregunta>& preguntas) {
  const std::size_t n = preguntas.size();
  std::vector<std::optional<uid_t>> duenos(n);
  if (n == 0) return duenos;
  struct Mensaje {
    nlmsghdr cabecera;
    inet_diag_req_v2 pedido;
  };
  static_assert(sizeof(Mensaje) == NLMSG_ALIGN(sizeof(Mensaje)), "messages follow one another unpadded");
  const std::uint32_t primera = e.reservarSecuencias(n);
  std::vector<Mensaje> mensajes(n);
  std::vector<inet_diag_sockid> ids(n);
  for (std::size_t i = 0; i < n; ++i) {
    Mensaje& m = mensajes[i];
    m.cabecera.nlmsg_len = sizeof(Mensaje);
    m.cabecera.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    m.cabecera.nlmsg_flags = NLM_F_REQUEST;
    m.cabecera.nlmsg_seq = primera + static_cast<std::uint32_t>(i);
    m.pedido = diag::pedido(preguntas[i].local, preguntas[i].remoto);
    ids[i] = m.pedido.id;
  }
  diag::Lote lote(primera, std::move(ids));
  if (const int fd = e.fd(); fd >= 0) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const std::size_t bytes = n * sizeof(Mensaje);
    ssize_t enviados;
    do {
      enviados = ::sendto(fd, mensajes.data(), bytes, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (enviados < 0 && errno == EINTR);
    if (enviados != static_cast<ssize_t>(bytes)) {
      e.descartar();
    } else {
      std::vector<char>& lugar = e.recepcion(n);
      std::vector<iovec> partes(n);
      std::vector<mmsghdr> recibidos(n);
      bool primeraVez = true;
      while (!lote.completo()) {
        for (std::size_t i = 0; i < n; ++i) {
          partes[i] = iovec{lugar.data() + i * Enlace::lugarPorRespuesta, Enlace::lugarPorRespuesta};
          recibidos[i] = mmsghdr{};
          recibidos[i].msg_hdr.msg_iov = &partes[i];
          recibidos[i].msg_hdr.msg_iovlen = 1;
        }
        // The first answer is waited for (within the socket's limit); the rest are already
        // queued behind it. Once the queue is empty nothing more is coming.
        const int cuantos = ::recvmmsg(fd, recibidos.data(), static_cast<unsigned int>(n),
                                       primeraVez ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
        if (cuantos < 0 && errno == EINTR) continue;
        if (cuantos <= 0) {
          if (primeraVez || (errno != EAGAIN && errno != EWOULDBLOCK)) e.descartar();
          break;
        }
        primeraVez = false;
        for (int i = 0; i < cuantos; ++i) lote.leer(partes[i].iov_base, recibidos[i].msg_len);
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (lote.estado(i) == diag::Lote::Estado::respondida) {
      duenos[i] = lote.dueno(i);
    } else if (const auto fila = enProcNetTcp(preguntas[i].local, preguntas[i].remoto)) {
      duenos[i] = fila->uid;
    }
  }
  return duenos;
}

std::optional<uid_t> preguntarDeConexion(Enlace& enlace, const Extremo& local, const Extremo& remoto) {
  return preguntarLote(enlace, {Pregunta{local, remoto}}).front();
}

}  // namespace

bool disponible() { return true; }

std::optional<uid_t> deConexion(const Extremo& local, const Extremo& remoto) {
  Enlace enlace;
  return preguntarDeConexion(enlace, local, remoto);
}

Sondeo::Sondeo() : enlace_(std::make_unique<Enlace>()) { enlace_->fd(); }
Sondeo::~Sondeo() = default;
std::optional<uid_t> Sondeo::deConexion(const Extremo& local, const Extremo& remoto) {
  return preguntarDeConexion(*enlace_, local, remoto);
}
std::vector<std::optional<uid_t>> Sondeo::deConexiones(const std::vector<Pregunta>& preguntas) {
  return preguntarLote(*enlace_, preguntas);
}

namespace diag {

inet_diag_req_v2 pedido(const Extremo& local, const Extremo& remoto) {
  inet_diag_req_v2 pedido{};
  pedido.sdiag_family = AF_INET;
  pedido.sdiag_protocol = IPPROTO_TCP;
  pedido.idiag_states = ~0U;
  pedido.id.idiag_sport = htons(local.puerto);
  pedido.id.idiag_dport = htons(remoto.puerto);
  pedido.id.idiag_src[0] = htonl(local.ip);
  pedido.id.idiag_dst[0] = htonl(remoto.ip);
  pedido.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  pedido.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return pedido;
}

Lote::Lote(std::uint32_t primera, std::vector<inet_diag_sockid> ids)
    : primera_(primera),
      ids_(std::move(ids)),
      estados_(ids_.size(), Estado::pendiente),
      duenos_(ids_.size()),
      pendientes_(ids_.size()) {}

void Lote::leer(const void* datos, std::size_t largo) {
  const char* base = static_cast<const char*>(datos);
  auto resto = static_cast<unsigned int>(std::min<std::size_t>(largo, UINT32_MAX));
  for (auto* h = reinterpret_cast<const nlmsghdr*>(base); NLMSG_OK(h, resto); h = NLMSG_NEXT(h, resto)) {
    const std::uint32_t i = h->nlmsg_seq - primera_;  // unsigned: a number below the batch is far above it
    if (i >= ids_.size() || estados_[i] != Estado::pendiente) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      // An exact question about a socket that does not exist is answered ENOENT: nobody's.
      // Any other error leaves the question to the fallback.
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == 0) continue;  // an acknowledgement
      estados_[i] = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT ? Estado::respondida
                                                                                              : Estado::fallida;
      --pendientes_;
    } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto& m = *static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const inet_diag_sockid& id = ids_[i];
      // The kernel's exact lookup falls back to a listener on the asked end; only the
      // connection itself counts.
      if (esDeUnProceso(m.idiag_state) && m.id.idiag_sport == id.idiag_sport && m.id.idiag_dport == id.idiag_dport &&
          m.id.idiag_src[0] == id.idiag_src[0] && m.id.idiag_dst[0] == id.idiag_dst[0]) {
        duenos_[i] = m.idiag_uid;
      }
      estados_[i] = Estado::respondida;
      --pendientes_;
    }
  }
}

}  // namespace diag

std::optional<Escuchante> deEscucha(std::uint16_t puerto) {
  Enlace enlace;
  std::optional<Escuchante> escuchante;
  std::uint64_t inodo = 0;
  bool sinRespuesta = false;
  for (const int familia : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 pedido{};
    pedido.sdiag_family = static_cast<std::uint8_t>(familia);
    pedido.sdiag_protocol = IPPROTO_TCP;
    pedido.idiag_states = 1U << TCP_LISTEN;
    const Resultado r = preguntar(enlace, pedido, true, [&](const inet_diag_msg& m) {
      if (escuchante || ntohs(m.id.idiag_sport) != puerto || !esLoopbackOTodas(m)) return;
      escuchante = Escuchante{m.idiag_uid, std::nullopt, {}};
      inodo = m.idiag_inode;
    });
    if (r != Resultado::bien) sinRespuesta = true;
    if (escuchante) break;
  }
  if (!escuchante && sinRespuesta) {
    if (const auto fila = enProcNetTcp(Extremo{loopback, puerto}, std::nullopt)) {
      escuchante = Escuchante{fila->uid, std::nullopt, {}};
      inodo = fila->inodo;
    }
  }
  if (escuchante && inodo != 0) buscarProceso(inodo, *escuchante);
  return escuchante;
}

namespace {
// The next field of a row, separated by blanks; empty at the row's end.
std::string_view campo(std::string_view& resto) {
  std::size_t i = 0;
  while (i < resto.size() && (resto[i] == ' ' || resto[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < resto.size() && resto[j] != ' ' && resto[j] != '\t') ++j;
  const std::string_view este = resto.substr(i, j - i);
  resto.remove_prefix(j);
  return este;
}

template <typename T>
bool numero(std::string_view texto, T& valor) {
  return !texto.empty() && std::from_chars(texto.data(), texto.data() + texto.size(), valor).ptr == texto.data() + texto.size();
}
}  // namespace

std::optional<Fila> enTablaTcp(std::istream& tabla, const Extremo& local, const std::optional<Extremo>& remoto) {
  std::string linea;
  std::getline(tabla, linea);  // the column titles
  while (std::getline(tabla, linea)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::string_view resto(linea);
    (void)campo(resto);
    const std::optional<Extremo> a = extremoDeTabla(campo(resto));
    const std::optional<Extremo> b = extremoDeTabla(campo(resto));
    const std::string_view estado = campo(resto);
    if (!a || !b) continue;
    const bool coincide = remoto ? (estado != "0A" && *a == local && *b == *remoto)
                                 : (estado == "0A" && a->puerto == local.puerto &&
                                    (a->ip == local.ip || a->ip == INADDR_ANY) && *b == Extremo{});
    if (!coincide) continue;
    (void)campo(resto);
    (void)campo(resto);
    (void)campo(resto);
    std::uint64_t uid = 0;
    long long timeout = 0;
    std::uint64_t inodo = 0;
    if (!numero(campo(resto), uid) || !numero(campo(resto), timeout) || !numero(campo(resto), inodo)) continue;
    // The matching row is the only one: nothing after it is read.
    return Fila{static_cast<uid_t>(uid), inodo};
  }
  return std::nullopt;
}


}  // namespace rq::dueno
