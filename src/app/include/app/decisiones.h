// The shell's decisions as pure functions of their inputs, and the texts the user sees. The
// delegate only gathers the inputs from the desktop and carries the results out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/escritorio.h"
#include "platform/aplicacion.h"
#include "platform/dueno_socket.h"
#include "platform/plataforma.h"
#include "reader/rivivu.h"

namespace rq {

namespace textos {
inline constexpr const char* nombre = "Rivivu Quibel";

inline constexpr const char* yaFunciona = "Rivivu Quibel ya está funcionando";
inline constexpr const char* noPudoIniciar = "Rivivu Quibel no pudo iniciar";
// The install-location alert asks for an act of the platform: its texts are the platform's
// (plataforma::Descripcion::textos), as are those that say where the agent is.
inline constexpr const char* funcionando = "Rivivu Quibel está funcionando";

inline constexpr const char* lineaInicio = "inicio de Rivivu Quibel ";
// The log's line when the login start file could not be written; the reason follows in brackets.
inline constexpr const char* lineaInicioFallido = "no se pudo activar el inicio al iniciar sesión";
inline constexpr const char* abrirAlIniciar = "Abrir al iniciar sesión";
inline constexpr const char* salir = "Salir";

// When no single-instance lock can be had. What went wrong is the system's text: the log keeps it.
inline constexpr const char* sinCandadoInfo =
    "No pudo comprobar si ya está abierta. Cerrá la sesión, volvé a entrar y abrila de nuevo.";

// A later start's alert body, by what the running agent shows.
std::string yaFuncionaInfo(const plataforma::Descripcion& descripcion, plataforma::Presencia presencia);
// The welcome alert's body: where the agent is, whether it starts at login (`inicioActivo`: the
// login start file is in place now), and the page's host.
std::string funcionandoInfo(const plataforma::Descripcion& descripcion, plataforma::Presencia presencia,
                            bool inicioActivo, std::string_view host);
}  // namespace textos

namespace simbolos {
inline constexpr const char* gota = "drop.fill";
inline constexpr const char* leyendo = "arrow.triangle.2.circlepath";
inline constexpr const char* lista = "checkmark.circle.fill";
inline constexpr const char* alerta = "exclamationmark.triangle.fill";
}  // namespace simbolos

// Who listens on a local TCP port, as far as the system tells.
struct OcupantePuerto {
  dueno::Usuario usuario{};                  // the listening socket's owner
  std::optional<std::string> nombreUsuario;  // that user's login name, when it resolves
  std::optional<std::string> programa;       // the program that holds the socket, when it can be seen
  bool operator==(const OcupantePuerto&) const = default;
};

// Why the HTTP service did not start, as far as the agent can tell.
struct FallaServicio {
  int codigo = 0;                            // the system's error number (sockets::direccionEnUso: the port is taken)
  std::string detalle;                       // the error's own description
  std::optional<dueno::Usuario> usuarioPuerto;  // the user who listens on the port, when known
  std::optional<std::string> nombreUsuario;  // that user's login name, when it resolves
  std::optional<std::string> programa;       // the listening program's name, when the system tells
};
// The alert's body: who holds the port (another user, another program of this user `usuario`),
// or that it failed otherwise. Only a platform whose text asks for it shows the system's own
// description.
std::string noPudoIniciarInfo(const plataforma::Descripcion& descripcion, const FallaServicio& falla,
                              const dueno::Usuario& usuario);
// The log line of a failed start of the HTTP service, with the system's text and who holds the port.
std::string lineaNoPudoIniciar(const FallaServicio& falla);
// The log line of a failed start for want of an instance lock.
std::string lineaSinCandado(std::string_view detalle);

// The bundle's short version, or "dev" when there is none.
std::string versionDesde(const aplicacion::Informacion& informacion);

// The host part of an https URL of scheme and host ("https://a.b" -> "a.b").
std::string hostDe(std::string_view url);

// Whether another instance runs, from the count that includes this process.
bool otraInstancia(std::size_t instancias);

// What the end of the startup sequence does, given the install location and the login file.
struct Desenlace {
  bool alertaMover = false;  // the move alert; nothing else follows
  bool escribir = false;     // write the login agent's file
  bool bienvenida = false;   // the welcome alert
  bool operator==(const Desenlace&) const = default;
};
// Outside the platform's install location (plataforma::fueraDeLugar) only the move alert.
Desenlace desenlaceInicio(const plataforma::Descripcion& descripcion, std::string_view rutaBundle,
                          bool archivoPresente, bool porAgente);

// The status item's symbol for the reader's state; the first matching row wins: reading, a valid
// reading available, error, anything else.
const char* simboloPara(Rivivu::Estado estado, bool disponible);

// One line of the status menu.
struct LineaMenu {
  enum class Rol { version, estado, separador, abrirPagina, inicio, salir };
  Rol rol;
  std::string titulo;
  Accion accion = Accion::ninguna;
  std::string tecla;              // key equivalent, with the command modifier
  bool destinoDelegado = false;   // sent to the delegate; otherwise no target
  bool operator==(const LineaMenu&) const = default;
};
// The seven lines, top to bottom.
std::vector<LineaMenu> lineasMenu(std::string_view version, std::string_view host);

// The Qt platform plugins to try when a display is named ("xcb;offscreen", with "wayland;" first
// when WAYLAND_DISPLAY is set); nothing when neither variable names a display: run headless.
// Empty values count as absent.
// A platform whose window server is always there gives its own list (plataforma::pantallaFija).
// A QT_QPA_PLATFORM the user set (`pedida`) goes first, with these after it, so that one bad
// value does not leave the agent without a display.
std::optional<std::string> plataformasQt(const plataforma::Descripcion& descripcion,
                                         const std::optional<std::string>& display,
                                         const std::optional<std::string>& waylandDisplay,
                                         const std::optional<std::string>& pedida = std::nullopt);

}  // namespace rq
