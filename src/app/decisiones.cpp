#include "app/decisiones.h"

namespace rq {

namespace textos {

std::string noPudoIniciarInfo(std::string_view descripcion) {
  return "¿Ya está abierta? (" + std::string(descripcion) + ")";
}

std::string sinCandadoInfo(std::string_view detalle) {
  return "No pudo comprobar si ya está abierta (" + std::string(detalle) +
         "). Cerrá la sesión, volvé a entrar y abrila de nuevo.";
}

std::string funcionandoInfo(std::string_view host) {
  return "Vas a ver una gota arriba a la derecha de la pantalla, junto al reloj. Desde ahora se "
         "abre sola cada vez que prendés la computadora.\n\nPara leer el medidor, entrá a " +
         std::string(host) + " en Chrome y enchufá el medidor.";
}

}  // namespace textos

std::string versionDesde(const aplicacion::Informacion& informacion) {
  return informacion.versionCorta.value_or("dev");
}

std::string hostDe(std::string_view url) {
  std::string_view resto = url;
  if (const auto esquema = resto.find("://"); esquema != std::string_view::npos) {
    resto.remove_prefix(esquema + 3);
  }
  // Whatever follows the host (a port, a path) is not part of it.
  resto = resto.substr(0, resto.find_first_of(":/?#"));
  return std::string(resto);
}

bool otraInstancia(std::size_t instancias) { return instancias >= 2; }

Desenlace desenlaceInicio(const plataforma::Descripcion& descripcion, std::string_view rutaBundle,
                          bool archivoPresente, bool porAgente) {
  Desenlace desenlace;
  if (plataforma::fueraDeLugar(descripcion, rutaBundle)) {
    desenlace.alertaMover = true;
    return desenlace;
  }
  desenlace.escribir = !archivoPresente;
  desenlace.bienvenida = !porAgente;
  return desenlace;
}

const char* simboloPara(Rivivu::Estado estado, bool disponible) {
  if (estado == Rivivu::Estado::leyendo) return simbolos::leyendo;
  if (disponible) return simbolos::lista;
  if (estado == Rivivu::Estado::error) return simbolos::alerta;
  return simbolos::gota;
}

std::vector<LineaMenu> lineasMenu(std::string_view version, std::string_view host) {
  using Rol = LineaMenu::Rol;
  return {
      {Rol::version, std::string(textos::nombre) + " " + std::string(version), Accion::ninguna, "", false},
      {Rol::estado, "", Accion::ninguna, "", false},
      {Rol::separador, "", Accion::ninguna, "", false},
      {Rol::abrirPagina, "Abrir " + std::string(host), Accion::abrirPagina, "o", true},
      {Rol::inicio, textos::abrirAlIniciar, Accion::alternarInicio, "", true},
      {Rol::separador, "", Accion::ninguna, "", false},
      {Rol::salir, textos::salir, Accion::terminar, "q", false},
  };
}

std::optional<std::string> plataformasQt(const plataforma::Descripcion& descripcion,
                                         const std::optional<std::string>& display,
                                         const std::optional<std::string>& waylandDisplay,
                                         const std::optional<std::string>& pedida) {
  if (descripcion.pantallaFija != nullptr) return std::string(descripcion.pantallaFija);
  const bool x11 = display.has_value() && !display->empty();
  const bool wayland = waylandDisplay.has_value() && !waylandDisplay->empty();
  if (!x11 && !wayland) return std::nullopt;
  std::string lista = pedida && !pedida->empty() ? *pedida + ";" : "";
  if (wayland) lista += "wayland;";
  if (x11) lista += "xcb;";
  return lista + "offscreen";
}

}  // namespace rq
