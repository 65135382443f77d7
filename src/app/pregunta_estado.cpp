#include "app/pregunta_estado.h"

#include <array>
#include <cctype>

#include <asio.hpp>

#include "platform/json.h"

namespace rq {

std::optional<std::string> versionDeRespuesta(std::string_view respuesta) {
  const std::size_t finCabecera = respuesta.find("\r\n\r\n");
  if (finCabecera == std::string_view::npos) return std::nullopt;
  const std::string_view estado = respuesta.substr(0, respuesta.find("\r\n"));
  if (!estado.starts_with("HTTP/1.") || estado.substr(8, 5) != " 200 ") return std::nullopt;
  const std::optional<nlohmann::json> cuerpo = leerJson(respuesta.substr(finCabecera + 4));
  if (!cuerpo || !cuerpo->is_object()) return std::nullopt;
  const auto ok = cuerpo->find("ok");
  const auto version = cuerpo->find("version");
  if (ok == cuerpo->end() || *ok != true || version == cuerpo->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

namespace {

// Whether `respuesta` holds a whole HTTP response: its header and as many body bytes as its
// Content-Length says (without one, the body ends when the other side closes).
bool completa(std::string_view respuesta) {
  const std::size_t finCabecera = respuesta.find("\r\n\r\n");
  if (finCabecera == std::string_view::npos) return false;
  std::string cabecera(respuesta.substr(0, finCabecera));
  for (char& c : cabecera) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t campo = cabecera.find("\r\ncontent-length:");
  if (campo == std::string::npos) return false;
  std::size_t largo = 0;
  for (std::size_t i = campo + 17; i < cabecera.size() && cabecera[i] != '\r'; ++i) {
    if (cabecera[i] >= '0' && cabecera[i] <= '9') largo = largo * 10 + static_cast<std::size_t>(cabecera[i] - '0');
  }
  return respuesta.size() - (finCabecera + 4) >= largo;
}

struct Pregunta {
  explicit Pregunta(asio::io_context& contexto) : conexion(contexto), contexto_(contexto) {}

  void leer() {
    conexion.async_read_some(asio::buffer(bloque), [this](const asio::error_code& error, std::size_t n) {
      respuesta.append(bloque.data(), n);
      // The agent's answer is small; anything longer is not one.
      if (error || completa(respuesta) || respuesta.size() > 16 * 1024) {
        return terminar(versionDeRespuesta(respuesta).has_value());
      }
      leer();
    });
  }
  void terminar(bool agente) {
    resultado = agente;
    contexto_.stop();
  }

  asio::ip::tcp::socket conexion;
  std::string pedido;
  std::string respuesta;
  std::array<char, 4096> bloque{};
  std::optional<bool> resultado;

 private:
  asio::io_context& contexto_;
};

}  // namespace

std::optional<bool> esAgenteEnPuerto(std::uint16_t puerto, std::string_view origen, std::chrono::milliseconds plazo) {
  asio::io_context contexto;
  Pregunta pregunta(contexto);
  pregunta.pedido = "GET /estado HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(puerto) +
                    "\r\nOrigin: " + std::string(origen) + "\r\nConnection: close\r\n\r\n";
  pregunta.conexion.async_connect({asio::ip::address_v4::loopback(), puerto}, [&pregunta](const asio::error_code& error) {
    if (error) return pregunta.terminar(false);
    asio::async_write(pregunta.conexion, asio::buffer(pregunta.pedido), [&pregunta](const asio::error_code& escrito, std::size_t) {
      if (escrito) return pregunta.terminar(false);
      pregunta.leer();
    });
  });
  contexto.run_for(plazo);
  return pregunta.resultado;
}

}  // namespace rq
