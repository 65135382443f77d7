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

// Whether the desktops would start the entry `texto` for this user: its TryExec, when it has
// one, names a program this user can run (an absolute path, or a name found in $PATH), as they
// look it up.
bool seEjecuta(const std::string& texto, const plataforma::Situacion& situacion) {
  const std::optional<std::string> programa = autostartTryExec(texto);
  if (!programa) return true;
  if (programa->front() == '/') return archivos::ejecutable(*programa);
  const std::optional<std::string> path = situacion.variables ? situacion.variables("PATH") : std::nullopt;
  std::string_view resto = path ? std::string_view(*path) : std::string_view();
  while (!resto.empty()) {
    const std::size_t dos = resto.find(':');
    const std::string_view carpeta = resto.substr(0, dos);
    resto.remove_prefix(dos == std::string_view::npos ? resto.size() : dos + 1);
    if (carpeta.starts_with('/') && archivos::ejecutable(archivos::Ruta(carpeta) / *programa)) return true;
  }
  return false;
}

// Both files read, one decision for the check mark and the toggle.
Decision leerYDecidir(const Descripcion& d) {
  if (enRegistro(d)) {
    const registro::Valores v = registro::leer(d);
    return decidir(leerValorRegistro(v.maquina, v.aprobacionMaquina), leerValorRegistro(v.usuario, v.aprobacionUsuario));
  }
  // The first system entry found; an unusable one counts as absent, as the user's does, and so
  // does one the desktops skip because its TryExec names a program this user cannot run (left
  // behind by a removed package, or naming someone else's copy).
  const plataforma::Situacion situacion = plataforma::actual();
  Entrada sistema = Entrada::ausente;
  for (const archivos::Ruta& ruta : plataforma::rutasInicioSistema(d, situacion)) {
    if (!archivos::existe(ruta)) continue;
    const std::optional<std::string> texto = usable(ruta);
    sistema = leerEntrada(texto, d);
    if (sistema == Entrada::encendida && d.formatoInicio == plataforma::FormatoInicio::entradaEscritorio &&
        !seEjecuta(*texto, situacion)) {
      sistema = Entrada::ausente;
    }
    break;
  }
  return decidir(sistema, leerEntrada(entrada(d), d));
}

using Contenido = std::string (*)(const Descripcion&, std::string_view);

Escritura escribir(const std::optional<std::string>& ejecutable, const Descripcion& d, Contenido contenidoDe) {
  if (!ejecutable.has_value() || ejecutable->empty()) return {false, "no se sabe la ruta del programa"};
  std::string contenido;
  try {
    contenido = contenidoDe(d, *ejecutable);
  } catch (const std::exception& error) {
    return {false, error.what()};
  }
  const archivos::Ruta ruta = archivo(d);
  try {
    if (enRegistro(d)) {
      registro::escribir(d, contenido);
      return {true, {}};
    }
    archivos::crearCarpetas(ruta.parent_path());
    archivos::escribirAtomico(ruta, contenido);
    return {true, {}};
  } catch (const std::exception& error) {
    // The registry's value has no folder to send the user to.
    if (enRegistro(d)) return {false, error.what()};
    return {false, error.what(), ruta.parent_path()};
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
