// A stand-in for macOS's <libproc.h>, so that the search over libproc's answers
// (src/platform/dueno_libproc.cpp) compiles and runs here. Only what that search reads, declared
// from libproc's documented fields and values: the names are the system's, the layout is ours
// (the real structures hold more, and the search reaches every field by name). No function is
// declared: the search is handed its calls (dueno_libproc.h), and the tests hand it their own.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// proc_listpids: the processes of one effective user.
inline constexpr std::uint32_t PROC_UID_ONLY = 4;
// proc_pidinfo: the process's open descriptors, as proc_fdinfo.
inline constexpr int PROC_PIDLISTFDS = 1;
// proc_pidfdinfo: one socket descriptor, as socket_fdinfo.
inline constexpr int PROC_PIDFDSOCKETINFO = 3;

inline constexpr std::uint32_t PROX_FDTYPE_SOCKET = 2;
inline constexpr int SOCKINFO_TCP = 2;
inline constexpr std::uint8_t INI_IPV4 = 0x1;
inline constexpr std::uint8_t INI_IPV6 = 0x2;
inline constexpr int TSI_S_LISTEN = 1;
inline constexpr int TSI_S_ESTABLISHED = 4;

struct proc_fdinfo {
  std::int32_t proc_fd;
  std::uint32_t proc_fdtype;
};

struct in4in6_addr {
  std::uint32_t i46a_pad32[3];
  in_addr i46a_addr4;  // network byte order
};

struct in_sockinfo {
  int insi_fport;  // network byte order, in the low 16 bits
  int insi_lport;
  std::uint8_t insi_vflag;  // INI_IPV4, INI_IPV6
  union {
    in4in6_addr ina_46;
    in6_addr ina_6;
  } insi_faddr, insi_laddr;
};

struct tcp_sockinfo {
  in_sockinfo tcpsi_ini;
  int tcpsi_state;  // TSI_S_*
};

struct socket_info {
  int soi_kind;  // SOCKINFO_*
  union {
    in_sockinfo pri_in;
    tcp_sockinfo pri_tcp;
  } soi_proto;
};

struct socket_fdinfo {
  socket_info psi;
};
