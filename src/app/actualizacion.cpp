#include "app/actualizacion.h"

namespace rq::actualizacion {

Paso decidir(const Situacion& s) {
  if (!s.reemplazado || s.fallido) return Paso::nada;
  // dpkg renames every file into place before the postinst touches the stamp: until then the
  // new executable may not find the rest of its package.
  if (!s.instalado) return Paso::esperar;
  // Nothing that the switch would lose, cut short or do twice: a download, a page's request, a
  // reading the page has not taken yet, a meter still attached (the new image remembers no
  // attachment, and would read the same one again).
  if (s.leyendo || s.pedidos || s.guardada || s.conectado) return Paso::esperar;
  return Paso::reejecutar;
}

std::optional<std::string> versionAnterior(const plataforma::Variables& variables) {
  if (!variables) return std::nullopt;
  std::optional<std::string> valor = variables(marca);
  if (!valor || valor->empty()) return std::nullopt;
  return valor;
}

std::string lineaActualizada(std::string_view anterior, std::string_view nueva) {
  return "actualizado sin cerrar la sesión de la versión " + std::string(anterior) + " a la " + std::string(nueva);
}

std::string lineaFallo(std::string_view error) {
  return "no se pudo reiniciar con la versión nueva (" + std::string(error) + "): sigue la anterior";
}

archivos::Ruta sello(std::string_view ejecutable) {
  return archivos::Ruta(ejecutable).parent_path().parent_path() / "lib" / "rivivu-quibel" / "actualizado";
}

Situacion ocupacion(const Rivivu::Resumen& resumen, std::size_t pedidos) {
  Situacion s;
  s.leyendo = resumen.estado == Rivivu::Estado::leyendo;
  s.guardada = resumen.disponible;
  s.conectado = resumen.conectado;
  s.pedidos = pedidos > 0;
  return s;
}

}  // namespace rq::actualizacion
