// Users for tests, in each system's own terms: uids on Linux and macOS, security identifiers on
// Windows (a made-up domain's, its numbers as the last part). The system's own account is root
// or LocalSystem (dueno::cuentaDelSistema).
#pragma once

#include <string>

#include "platform/dueno_socket.h"

namespace rq::prueba {

#if defined(__linux__) || defined(__APPLE__)
inline dueno::Usuario usuario(unsigned numero) { return numero; }
#elif defined(_WIN32)
inline dueno::Usuario usuario(unsigned numero) {
  return "S-1-5-21-1004336348-1177238915-682003330-" + std::to_string(numero);
}
#else
#error "how users are named: not known for this system"
#endif

}  // namespace rq::prueba
