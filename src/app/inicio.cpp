#include "app/inicio.h"

#include <exception>
#include <string_view>

#include "inicio_registro.h"
#include "platform/configuracion.h"
#include "platform/entrada_escritorio.h"

namespace rq::Inicio {

static_assert(std::string_view(etiqueta) == std::string_view(configuracion::identificador),
              "the login label is the application identifier");

archivos::Ruta archivo(const Descripcion& d) { return plataforma::rutaInicio(d, plataforma::actual()); }

namespace {

std::optional<std::string> usable(const archivos::Ruta& ruta) {
  std::optional<std::string> texto = archivos::leerUtf8(ruta);
  if (texto && texto->empty()) return std::nullopt;
  return texto;
}

bool enRegistro(const Descripcion& d) { return d.formatoInicio == plataforma::FormatoInicio::valorRegistro; }

// Both files read, one decision for the check mark and the toggle.
Decision leerYDecidir(const Descripcion& d) {
  if (enRegistro(d)) {
    const registro::Valores v = registro::leer(d);
    return decidir(leerValorRegistro(v.maquina, v.aprobacionMaquina), leerValorRegistro(v.usuario, v.aprobacionUsuario));
  }
  // The first system entry found; an unusable one counts as absent, as the user's does.
  Entrada sistema = Entrada::ausente;
  for (const archivos::Ruta& ruta : plataforma::rutasInicioSistema(d, plataforma::actual())) {
    if (!archivos::existe(ruta)) continue;
    sistema = leerEntrada(usable(ruta), d);
    break;
  }
  return decidir(sistema, leerEntrada(entrada(d), d));
}

using Contenido = std::string (*)(const Descripcion&, std::string_view);

Escritura escribir(const std::optional<std::string>& ejecutable, const Descripcion& d, Contenido contenidoDe) {
  if (!ejecutable.has_value() || ejecutable->empty()) return {false, "no se sabe la ruta del programa"};
  try {
    const std::string contenido = contenidoDe(d, *ejecutable);
    if (enRegistro(d)) {
      registro::escribir(d, contenido);
      return {true, {}};
    }
    const archivos::Ruta ruta = archivo(d);
    archivos::crearCarpetas(ruta.parent_path());
    archivos::escribirAtomico(ruta, contenido);
    return {true, {}};
  } catch (const std::exception& error) {
    return {false, error.what()};
  }
}

Escritura dar(Paso paso, const std::optional<std::string>& ejecutable, const Descripcion& d) {
  switch (paso) {
    case Paso::escribir: return activar(ejecutable, d);
    case Paso::apagar:
      // Windows keeps the computer's Run value for every user alike: turning it off is for
      // Windows' Startup settings of an administrator.
      if (enRegistro(d)) {
        return {false, "la abre para todos los usuarios la instalación de la computadora; solo un administrador "
                       "puede apagarla"};
      }
      return escribir(ejecutable, d, plataforma::contenidoInicioApagado);
    case Paso::eliminar: desactivar(d); return {true, {}};
  }
  return {true, {}};
}

}  // namespace

std::optional<std::string> entrada(const Descripcion& d) {
  if (enRegistro(d)) {
    std::optional<std::string> valor = registro::leer(d).usuario;
    if (valor && valor->empty()) return std::nullopt;
    return valor;
  }
  return usable(archivo(d));
}

Entrada leerValorRegistro(const std::optional<std::string>& valor, const std::optional<std::string>& aprobacion) {
  if (!valor || valor->empty()) return Entrada::ausente;
  return aprobacion && plataforma::aprobacionApagada(*aprobacion) ? Entrada::apagada : Entrada::encendida;
}

Entrada leerEntrada(const std::optional<std::string>& texto, const Descripcion& d) {
  if (!texto) return Entrada::ausente;
  if (d.formatoInicio != plataforma::FormatoInicio::entradaEscritorio) return Entrada::encendida;
  return autostartApagado(*texto) ? Entrada::apagada : Entrada::encendida;
}

Decision decidir(Entrada sistema, Entrada usuario) {
  if (sistema == Entrada::encendida) {
    // The user's file decides for this user; off only where it is turned off. Turning it off
    // writes the hidden entry; turning it on removes it, and the system's entry applies again.
    if (usuario == Entrada::apagada) return {false, Paso::eliminar};
    return {true, Paso::apagar};
  }
  if (usuario == Entrada::encendida) return {true, Paso::eliminar};
  return {false, Paso::escribir};
}

bool activo(const Descripcion& d) { return leerYDecidir(d).marcado; }

Escritura activar(const std::optional<std::string>& ejecutable, const Descripcion& d) {
  return escribir(ejecutable, d, plataforma::contenidoInicio);
}

Escritura encender(const std::optional<std::string>& ejecutable, const Descripcion& d) {
  const Decision decision = leerYDecidir(d);
  if (decision.marcado) return {true, {}};
  return dar(decision.alternar, ejecutable, d);
}

Escritura apagar(const std::optional<std::string>& ejecutable, const Descripcion& d) {
  const Decision decision = leerYDecidir(d);
  if (!decision.marcado) return {true, {}};
  return dar(decision.alternar, ejecutable, d);
}

void desactivar(const Descripcion& d) noexcept {
  try {
    if (enRegistro(d)) {
      registro::eliminar(d);
      return;
    }
    archivos::eliminar(archivo(d));
  } catch (...) {
    // A file that is already gone, or cannot be removed, shows as the check mark it gives.
  }
}

}  // namespace rq::Inicio
