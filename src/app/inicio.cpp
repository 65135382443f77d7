#include "app/inicio.h"

#include <string_view>

#include "platform/aplicacion.h"
#include "platform/configuracion.h"
#include "platform/entrada_escritorio.h"

namespace rq::Inicio {

static_assert(std::string_view(etiqueta) == std::string_view(configuracion::identificador),
              "the login label is the application identifier");

archivos::Ruta archivo(const Descripcion& d) { return plataforma::rutaInicio(d, plataforma::actual()); }

namespace {

// The two states of both files, one call for the menu and the toggle.
Decision leerYDecidir(const Descripcion& d) {
  const Entrada sistema = d.inicioSistema.empty() ? Entrada::ausente : leerEntrada(d.inicioSistema, d);
  return decidir(sistema, leerEntrada(archivo(d), d));
}

void escribir(const archivos::Ruta& ruta, const std::string& contenido) {
  archivos::crearCarpetas(ruta.parent_path());
  archivos::escribirPlano(ruta, contenido);
}

}  // namespace

Entrada leerEntrada(const archivos::Ruta& ruta, const Descripcion& d) {
  if (!archivos::existe(ruta)) return Entrada::ausente;
  if (d.formatoInicio != plataforma::FormatoInicio::entradaEscritorio) return Entrada::encendida;
  const std::optional<std::string> texto = archivos::leerUtf8(ruta);
  if (!texto) return Entrada::encendida;
  return autostartApagado(*texto) ? Entrada::apagada : Entrada::encendida;
}

Decision decidir(Entrada sistema, Entrada usuario) {
  if (sistema == Entrada::encendida) {
    // The user's file decides for this user; off only where it is turned off. Turning it off
    // writes the hidden entry, turning it on removes it and the system's entry applies again.
    if (usuario == Entrada::apagada) return {false, Paso::eliminar};
    return {true, Paso::apagar};
  }
  if (usuario == Entrada::encendida) return {true, Paso::eliminar};
  return {false, Paso::escribir};
}

bool activo(const Descripcion& d) { return leerYDecidir(d).marcado; }

void encender(const std::optional<std::string>& ejecutable, const Descripcion& d) {
  if (!leerYDecidir(d).marcado) alternar(ejecutable, d);
}

void alternar(const std::optional<std::string>& ejecutable, const Descripcion& d) {
  switch (leerYDecidir(d).alternar) {
    case Paso::escribir: activar(ejecutable, d); break;
    case Paso::apagar: apagar(ejecutable, d); break;
    case Paso::eliminar: desactivar(d); break;
  }
}

void activar(const std::optional<std::string>& ejecutable, const Descripcion& d) {
  if (!ejecutable.has_value() || ejecutable->empty()) return;
  escribir(archivo(d), plataforma::contenidoInicio(d, *ejecutable));
}

void apagar(const std::optional<std::string>& ejecutable, const Descripcion& d) {
  if (!ejecutable.has_value() || ejecutable->empty()) return;
  escribir(archivo(d), plataforma::contenidoInicioApagado(d, *ejecutable));
}

void desactivar(const Descripcion& d) noexcept {
  try {
    archivos::eliminar(archivo(d));
  } catch (...) {
    // A file that is already gone, or cannot be removed, shows as the check mark it gives.
  }
}

bool trasladada() { return trasladada(aplicacion::propia().rutaBundle); }

bool trasladada(std::string_view rutaBundle, const Descripcion& d) { return plataforma::trasladada(d, rutaBundle); }

}  // namespace rq::Inicio
