#include "ocupante.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/sockets.h"
#include "server/http.h"

namespace rq::simulado {

std::optional<std::string> versionDeAgente(const std::string& respuesta) {
  const std::size_t cuerpo = respuesta.find("\r\n\r\n");
  const bool bien = respuesta.rfind("HTTP/1.1 200 ", 0) == 0 || respuesta.rfind("HTTP/1.0 200 ", 0) == 0;
  if (!bien || cuerpo == std::string::npos) return std::nullopt;
  const auto json = nlohmann::json::parse(respuesta.substr(cuerpo + 4), nullptr, false);
  if (!json.is_object() || json.value("ok", false) != true || !json.contains("version") || !json["version"].is_string()) {
    return std::nullopt;
  }
  return json["version"].get<std::string>();
}

std::optional<std::string> ocupanteDelPuerto(std::uint16_t puerto, double segundos) {
  const int s = sockets::abrir(AF_INET, false);
  if (s < 0) return std::nullopt;
  struct Cerrar {
    int s;
    ~Cerrar() { ::close(s); }
  } cerrar{s};
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(puerto);
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&dir), sizeof dir) != 0) return std::nullopt;

  // The development origin is served by every agent, whatever its page.
  const std::string pedido =
      "GET /estado HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(http::origenDesarrollo) + "\r\n\r\n";
  std::string respuesta;
  if (sockets::enviar(s, pedido.data(), pedido.size()) == static_cast<ssize_t>(pedido.size())) {
    const auto hasta = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
    char trozo[4096];
    while (respuesta.size() < 65536) {
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(hasta - std::chrono::steady_clock::now());
      if (resta.count() <= 0) break;
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(resta.count())) <= 0) break;
      const ssize_t n = ::recv(s, trozo, sizeof trozo, 0);
      if (n <= 0) break;
      respuesta.append(trozo, static_cast<std::size_t>(n));
    }
  }
  if (auto version = versionDeAgente(respuesta)) return "otro agente Rivivu Quibel (versión " + *version + ")";
  return std::string("otro programa");
}

}  // namespace rq::simulado
