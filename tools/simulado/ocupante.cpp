#include "ocupante.h"

#include <array>
#include <chrono>
#include <functional>

#include <asio.hpp>
#include <nlohmann/json.hpp>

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
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code error;
  s.connect({asio::ip::address_v4::loopback(), puerto}, error);
  if (error) return std::nullopt;

  // The development origin is served by every agent, whatever its page.
  const std::string pedido =
      "GET /estado HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(http::origenDesarrollo) + "\r\n\r\n";
  std::string respuesta;
  asio::write(s, asio::buffer(pedido), error);
  if (!error) {
    std::array<char, 4096> trozo;
    std::function<void()> leer = [&] {
      s.async_read_some(asio::buffer(trozo), [&](const asio::error_code& e, std::size_t n) {
        if (e) return;
        respuesta.append(trozo.data(), n);
        if (respuesta.size() < 65536) leer();
      });
    };
    leer();
    io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(segundos)));
  }
  if (auto version = versionDeAgente(respuesta)) return "otro agente Rivivu Quibel (versión " + *version + ")";
  return std::string("otro programa");
}

}  // namespace rq::simulado
