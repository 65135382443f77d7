// Who owns a loopback TCP socket on macOS, through libproc: the search over this user's processes
// and their sockets, apart from the libproc calls themselves, which it is handed. The macOS
// backend (dueno_socket_macos.cpp) hands it libproc's own; the tests hand it a stand-in, so the
// search is proven on any machine (it compiles against the stand-in's declarations there).
//
// Without root, only this user's own processes can be looked into, which is exactly the
// service's question: a peer whose socket one of them holds is this user's; any other is not
// known, and the service refuses it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/dueno_socket.h"

namespace rq::dueno::libproc {

// libproc's calls, with their own signatures.
struct Llamadas {
  int (*listarPids)(std::uint32_t tipo, std::uint32_t dato, void* memoria, int tamano);      // proc_listpids
  int (*infoPid)(int pid, int sabor, std::uint64_t dato, void* memoria, int tamano);         // proc_pidinfo
  int (*infoDescriptor)(int pid, int fd, int sabor, void* memoria, int tamano);              // proc_pidfdinfo
  int (*nombre)(int pid, void* memoria, std::uint32_t tamano);                               // proc_name
};

// `propio`'s when one of `propio`'s processes holds the connected TCP socket whose own end is
// `local` and whose peer is `remoto` (an IPv4 socket, or an IPv6 one connected to a mapped IPv4
// address); nothing otherwise.
std::optional<uid_t> deConexion(const Llamadas& llamadas, uid_t propio, const Extremo& local, const Extremo& remoto);

// The process of `propio`'s that listens on `puerto` of 127.0.0.1 (bound to it, to every IPv4
// address, or to every address of both families), with its name; nothing when none of
// `propio`'s does (another user's listener cannot be seen).
std::optional<Escuchante> deEscucha(const Llamadas& llamadas, uid_t propio, std::uint16_t puerto);

}  // namespace rq::dueno::libproc
