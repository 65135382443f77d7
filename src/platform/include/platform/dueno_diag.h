// Linux: the answers to one batch of socket-diagnostics questions. Every question is an exact
// inet_diag request for one connection, the batch's questions numbered from `primera` on, and
// the kernel answers each on its own (a socket message, or an error such as ENOENT for a socket
// that no longer exists), in any order. Kept apart from the netlink socket so that the reading
// can be tried on messages made by hand.
#pragma once

#if !defined(__linux__)
#error "sock_diag answers are Linux's"
#endif

#include <linux/inet_diag.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/dueno_socket.h"

namespace rq::dueno::diag {

// The exact request for the connection whose own end is `local` and whose peer is `remoto`.
inet_diag_req_v2 pedido(const Extremo& local, const Extremo& remoto);

class Lote {
 public:
  enum class Estado {
    pendiente,   // nothing has come for it yet
    respondida,  // answered: dueno() says by whom, or nobody (no such connection)
    fallida,     // the kernel could not answer it
  };

  // `ids[i]` is the socket the question numbered `primera + i` asks about.
  Lote(std::uint32_t primera, std::vector<inet_diag_sockid> ids);

  // Takes the messages of one received datagram (`datos` aligned as a netlink header). A message for a number outside the batch (a
  // late answer to an earlier question) and a second one for a question already settled change
  // nothing.
  void leer(const void* datos, std::size_t largo);

  bool completo() const { return pendientes_ == 0; }
  std::size_t tamano() const { return ids_.size(); }
  Estado estado(std::size_t i) const { return estados_[i]; }
  // The owner when the answer names the very connection asked about as one that a process
  // holds; a listener that the kernel's lookup fell back to, or a TIME_WAIT or request socket
  // (which it reports as root's), is nobody's.
  std::optional<uid_t> dueno(std::size_t i) const { return duenos_[i]; }

 private:
  std::uint32_t primera_;
  std::vector<inet_diag_sockid> ids_;
  std::vector<Estado> estados_;
  std::vector<std::optional<uid_t>> duenos_;
  std::size_t pendientes_;
};

}  // namespace rq::dueno::diag
