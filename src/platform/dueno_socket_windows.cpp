// Windows: not yet answered (the owner is unknown and `disponible` says so).
#if !defined(_WIN32)
#error "dueno_socket_windows.cpp is the Windows backend"
#endif

#include "platform/dueno_socket.h"

namespace rq::dueno {

Usuario propio() { return {}; }
bool delSistema(const Usuario& usuario) { return usuario == "S-1-5-18"; }
std::string nombre(const Usuario& usuario) { return usuario; }

bool disponible() { return false; }

std::optional<Usuario> deConexion(const Extremo&, const Extremo&) { return std::nullopt; }

class Sondeo::Enlace {};
Sondeo::Sondeo() = default;
Sondeo::~Sondeo() = default;
std::optional<Usuario> Sondeo::deConexion(const Extremo&, const Extremo&) { return std::nullopt; }

std::optional<Escuchante> deEscucha(std::uint16_t) { return std::nullopt; }

std::optional<Fila> enTablaTcp(std::string_view, const Extremo&, const std::optional<Extremo>&) { return std::nullopt; }

}  // namespace rq::dueno
