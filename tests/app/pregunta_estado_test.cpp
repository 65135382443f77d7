// Telling an agent of this program from any other holder of the port: the answer read as an
// agent's or not, and the question asked over loopback of a real service, of a program that
// answers something else, of one that never answers and of a closed port.
#include "app/pregunta_estado.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "escritorio_grabador.h"
#include "meter/usb.h"
#include "platform/reloj.h"
#include "reader/rivivu.h"
#include "server/servidor.h"

namespace rq {
namespace {

using namespace std::chrono_literals;
constexpr const char* kOrigen = "https://rivivu.tarsen.com";

TEST(PreguntaEstado, SoloLaRespuestaDeUnAgenteTraeVersion) {
  const std::string cabecera = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  const struct {
    const char* caso;
    std::string respuesta;
    std::optional<std::string> version;
  } filas[] = {
      {"un agente", cabecera + R"({"ok":true,"version":"1.0.3","estado":"esperando"})", "1.0.3"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n" R"({"ok":true,"version":"dev"})", "dev"},
      {"otra ruta, otro servidor", "HTTP/1.0 404 File not found\r\n\r\n" R"({"ok":true,"version":"1"})", std::nullopt},
      {"una página", cabecera + "<html><body>Directory listing</body></html>", std::nullopt},
      {"JSON sin versión", cabecera + R"({"ok":true})", std::nullopt},
      {"versión que no es texto", cabecera + R"({"ok":true,"version":3})", std::nullopt},
      {"ok falso", cabecera + R"({"ok":false,"version":"1.0.0"})", std::nullopt},
      {"cortada antes del cuerpo", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", std::nullopt},
      {"nada", "", std::nullopt},
      {"otro protocolo", "SSH-2.0-OpenSSH_9.2p1\r\n", std::nullopt},
  };
  for (const auto& f : filas) {
    EXPECT_EQ(versionDeRespuesta(f.respuesta), f.version) << f.caso;
  }
}

// A listener on a free loopback port; `responder` (if any) gets each accepted connection on a
// thread of its own.
class Escucha {
 public:
  Escucha() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in direccion{};
    direccion.sin_family = AF_INET;
    direccion.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t largo = sizeof direccion;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&direccion), largo) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&direccion), &largo) != 0) {
      std::abort();
    }
    puerto_ = ntohs(direccion.sin_port);
  }
  ~Escucha() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (hilo_.joinable()) hilo_.join();
  }
  // Accepts one connection, reads the request, writes `respuesta` and closes.
  void responderUnaVez(std::string respuesta) {
    hilo_ = std::thread([this, respuesta = std::move(respuesta)] {
      const int conexion = ::accept(fd_, nullptr, nullptr);
      if (conexion < 0) return;
      char pedido[1024];
      (void)::recv(conexion, pedido, sizeof pedido, 0);
      (void)::send(conexion, respuesta.data(), respuesta.size(), MSG_NOSIGNAL);
      ::close(conexion);
    });
  }
  std::uint16_t puerto() const { return puerto_; }

 private:
  int fd_;
  std::uint16_t puerto_ = 0;
  std::thread hilo_;
};

TEST(PreguntaEstado, ElAgenteDeVerdadResponde) {
  prueba::ColaManual principal;
  AccesoMedidor sinMedidor{
      .buscar = [] { return std::unique_ptr<usb::Servicio>(); },
      .idConexion = [](usb::Servicio&) { return std::uint64_t{0}; },
      .leer = [](usb::Servicio&) -> Lectura { throw Error("usb", 1, "no hay medidor"); },
  };
  auto rivivu = Rivivu::crear(Rivivu::Entorno{std::move(sinMedidor), &relojReal(), &principal, nullptr});
  auto servidor = Servidor::crear(rivivu, "7.7.7", 0);
  servidor->iniciar();
  EXPECT_EQ(esAgenteEnPuerto(servidor->puertoLocal(), kOrigen, 5s), std::optional<bool>(true));
}

TEST(PreguntaEstado, OtroProgramaNoLoEsYElQueCallaNoSeSabe) {
  {
    Escucha python;
    python.responderUnaVez("HTTP/1.0 404 File not found\r\nServer: SimpleHTTP/0.6 Python/3.11.2\r\n\r\n<html></html>");
    EXPECT_EQ(esAgenteEnPuerto(python.puerto(), kOrigen, 5s), std::optional<bool>(false));
  }
  std::uint16_t libre = 0;
  {
    Escucha callado;  // accepted by the system, never read nor answered
    libre = callado.puerto();
    EXPECT_EQ(esAgenteEnPuerto(callado.puerto(), kOrigen, 200ms), std::nullopt);
  }
  EXPECT_EQ(esAgenteEnPuerto(libre, kOrigen, 5s), std::optional<bool>(false));  // refused
}

}  // namespace
}  // namespace rq
