// Which user owns a loopback TCP socket: the one question the HTTP service asks of every peer
// (only this user's programs are served) and the failed start asks of whoever holds the port.
//
// Linux asks the kernel's socket diagnostics (sock_diag over NETLINK_SOCK_DIAG) for the exact
// socket, and reads /proc/net/tcp only when netlink cannot be used. macOS asks libproc
// (proc_pidfdinfo with PROC_PIDFDSOCKETINFO over this user's processes, dueno_libproc.h), which
// can only see this user's own: any other owner is unknown there. Windows looks the socket up in
// its TCP table, which names each socket's process, and asks that process's token for its user
// (tablaPid below). One backend file per system: dueno_socket_linux.cpp, dueno_socket_macos.cpp,
// dueno_socket_windows.cpp.
//
// The free functions may be called from any thread; each opens a netlink socket for its
// question and closes it (close-on-exec meanwhile). A caller that asks often, and must not need
// a new descriptor at the moment it asks (the service, which may be out of descriptors just
// then), keeps a Sondeo: its socket stays open, so a question costs two system calls, and so does
// a batch of them (deConexiones).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rq::dueno {

// One end of an IPv4 TCP connection: its address and port in host byte order (127.0.0.1 is
// 0x7F000001).
struct Extremo {
  std::uint32_t ip = 0;
  std::uint16_t puerto = 0;
  bool operator==(const Extremo&) const = default;
};

// A user as the system names one: the user id on Linux and macOS; on Windows the text form of
// the user's security identifier ("S-1-5-21-…").
#if defined(__linux__) || defined(__APPLE__)
using Usuario = uid_t;
#elif defined(_WIN32)
using Usuario = std::string;
#else
#error "which user owns a socket: no backend for this system"
#endif

// The user this process runs as, in the same terms as the owners below (its effective uid; on
// Windows its token's user).
Usuario propio();
// The system's own account, which is let through as this user's: root, or Windows' LocalSystem
// (S-1-5-18).
Usuario cuentaDelSistema();
bool delSistema(const Usuario& usuario);
// The user as the log names them: "uid 1000", or the SID.
std::string nombre(const Usuario& usuario);
// The user's number as a text for people ("1000"), or the SID.
std::string numero(const Usuario& usuario);
// The user's login name ("ana"; on Windows "DOMINIO\ana"), when the system resolves it.
std::optional<std::string> nombreDeCuenta(const Usuario& usuario);

// False where this system's backend cannot tell a socket's owner at all: callers then do
// without the question rather than take every answer as "unknown".
bool disponible();

// The user id owning the connected TCP socket whose own end is `local` and whose peer is
// `remoto`; nothing when there is no such socket or the system does not say. For a peer of the
// service: `local` is the peer's address and port, `remoto` the service's 127.0.0.1:port.
std::optional<Usuario> deConexion(const Extremo& local, const Extremo& remoto);

// One connection asked about: the socket whose own end is `local` and whose peer is `remoto`.
struct Pregunta {
  Extremo local;
  Extremo remoto;
};

// The same question through a netlink socket opened at construction (and again after a
// failure). One thread at a time.
class Sondeo {
 public:
  Sondeo();
  ~Sondeo();
  Sondeo(const Sondeo&) = delete;
  Sondeo& operator=(const Sondeo&) = delete;
  std::optional<Usuario> deConexion(const Extremo& local, const Extremo& remoto);
  // Several connections at once, each answered as deConexion() answers it, in the questions'
  // order. Linux asks the kernel about all of them in one exchange (one send carrying every
  // question, one receive taking every answer); macOS and Windows ask one at a time.
  std::vector<std::optional<Usuario>> deConexiones(const std::vector<Pregunta>& preguntas);

  class Enlace;

 private:
  std::unique_ptr<Enlace> enlace_;
};

// Who listens on TCP port `puerto` of 127.0.0.1 (a socket bound to 127.0.0.1, to every IPv4
// address, or to every address of both families): its owner's uid always, and the process's
// id and program name (its `comm`, as `ps` shows it) when /proc lets this user see them (its
// own processes; every process when run as root).
struct Escuchante {
  Usuario uid{};
  std::optional<pid_t> pid;
  std::string programa;  // empty when unknown
};
std::optional<Escuchante> deEscucha(std::uint16_t puerto);

// The fallback's reading of one table in /proc/net/tcp's format: the owner's uid and the
// socket's inode number of the row whose local end is `local` and whose remote end is `remoto`
// (a listening row when `remoto` is nothing: remote 0.0.0.0:0, state 0A, local address
// 127.0.0.1 or 0.0.0.0 with `local`'s port). Addresses as the kernel prints them on this machine.
struct Fila {
  Usuario uid{};
  std::uint64_t inodo = 0;
};
// Reads the rows up to the matching one and no further.
std::optional<Fila> enTablaTcp(std::istream& tabla, const Extremo& local, const std::optional<Extremo>& remoto);

// How often the fallback may read /proc/net/tcp: `porSegundo` reads a second, up to `seguidas`
// in a row after a quiet while. Beyond that the owner is unknown, so that another user who
// floods the service with connections while holding thousands of sockets cannot keep it reading
// the table: the service's own user waits a few milliseconds at most. `ahora` in seconds of a
// monotonic clock; one thread at a time.
class Ritmo {
 public:
  Ritmo(double porSegundo, double seguidas) : porSegundo_(porSegundo), seguidas_(seguidas), disponibles_(seguidas) {}
  bool tomar(double ahora) {
    if (ultima_) disponibles_ = std::min(seguidas_, disponibles_ + (ahora - *ultima_) * porSegundo_);
    ultima_ = ahora;
    if (disponibles_ < 1.0) return false;
    disponibles_ -= 1.0;
    return true;
  }

 private:
  double porSegundo_;
  double seguidas_;
  double disponibles_;
  std::optional<double> ultima_;
};
inline constexpr double lecturasPorSegundo = 20;
inline constexpr double lecturasSeguidas = 5;

// Windows' answer, from its TCP table with each socket's process (GetExtendedTcpTable with
// TCP_TABLE_OWNER_PID_ALL) and each process's token. Pure over the lookups it is given, so that
// any system tests it against stand-ins; the Windows backend gives it Windows' own.
namespace tablaPid {

// One row of the table: its ends, its state (MIB_TCP_STATE: 2 listening, 5 established) and the
// process that owns the socket.
struct FilaTcp {
  Extremo local;
  Extremo remoto;
  unsigned long estado = 0;
  unsigned long pid = 0;
};
inline constexpr unsigned long kEscuchando = 2;

struct Consultas {
  // The table now; nothing when Windows does not give it.
  std::function<std::optional<std::vector<FilaTcp>>()> tabla;
  // A process's user (its token's, as a SID's text) and program (its executable's file name);
  // nothing when the process cannot be opened (gone, or another user's and this one no
  // administrator).
  std::function<std::optional<Usuario>(unsigned long pid)> usuario;
  std::function<std::optional<std::string>(unsigned long pid)> programa;
};

// The owner of the socket whose own end is `local` and whose peer is `remoto`. The System
// process (pid 4) is LocalSystem; a row that names no process (pid 0), or a process whose user
// cannot be read, gives nothing: the peer is not known.
std::optional<Usuario> deConexion(const Consultas& consultas, const Extremo& local, const Extremo& remoto);
// Who listens on `puerto` of 127.0.0.1 (or of every address).
std::optional<Escuchante> deEscucha(const Consultas& consultas, std::uint16_t puerto);

}  // namespace tablaPid

}  // namespace rq::dueno
