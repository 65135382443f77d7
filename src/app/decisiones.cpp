#include "app/decisiones.h"

#include <cerrno>

#include "platform/sockets.h"

namespace rq {

namespace textos {

std::string yaFuncionaInfo(const plataforma::Descripcion& descripcion, plataforma::Presencia presencia) {
  return descripcion.textos.yaFunciona.para(presencia);
}

std::string funcionandoInfo(const plataforma::Descripcion& descripcion, plataforma::Presencia presencia,
                            bool inicioActivo, std::string_view host) {
  const plataforma::Textos& t = descripcion.textos;
  return std::string(t.dondeEsta.para(presencia)) + " " +
         (inicioActivo ? t.inicioListo : t.inicioFallido.para(presencia)) + "\n\n" +
         plataforma::completar(t.paraLeer, "host", host);
}

}  // namespace textos

std::string noPudoIniciarInfo(const plataforma::Descripcion& descripcion, const FallaServicio& falla,
                              const dueno::Usuario& usuario) {
  const plataforma::Textos& t = descripcion.textos;
  std::string texto = t.servicioFallido;
  if (sockets::direccionEnUso(falla.codigo)) {
    if (falla.usuarioPuerto && *falla.usuarioPuerto != usuario) {
      texto = plataforma::completar(
          t.puertoDeOtroUsuario, "usuario",
          falla.nombreUsuario ? *falla.nombreUsuario : "usuario " + dueno::numero(*falla.usuarioPuerto));
    } else if (falla.usuarioPuerto && falla.programa) {
      texto = plataforma::completar(t.puertoDeOtroPrograma, "programa", *falla.programa);
    } else {
      texto = t.puertoDeAlguien;
    }
  }
  return plataforma::completar(texto, "detalle", falla.detalle);
}

std::string lineaNoPudoIniciar(const FallaServicio& falla) {
  std::string linea = "no pudo iniciar: " + falla.detalle;
  if (falla.usuarioPuerto) {
    linea += " (escucha en el puerto el usuario " +
             (falla.nombreUsuario ? *falla.nombreUsuario + ", " : std::string()) + dueno::nombre(*falla.usuarioPuerto);
    if (falla.programa) linea += ", con «" + *falla.programa + "»";
    linea += ")";
  }
  return linea;
}

std::string lineaSinCandado(std::string_view detalle) { return "no pudo iniciar: " + std::string(detalle); }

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
