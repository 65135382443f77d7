#include "archivos_comun.h"

#include <chrono>
#include <string_view>
#include <system_error>

namespace rq::archivos {

namespace comun {

std::string prefijoTemporal(const Ruta& ruta) {
  // Appended piece by piece: GCC 12 at -O3 inlines `"." + std::string&&` into a memcpy and then
  // warns, falsely, that it may overlap itself (-Wrestrict); the text is the same.
  std::string prefijo = ".";
  prefijo += textoUtf8(ruta.filename());
  prefijo += '.';
  return prefijo;
}

bool esTemporalDe(const std::string& nombre, const std::string& prefijo) {
  constexpr std::string_view sufijo = ".tmp";
  if (nombre.size() <= prefijo.size() + sufijo.size()) return false;
  if (!nombre.starts_with(prefijo) || !nombre.ends_with(sufijo)) return false;
  for (std::size_t i = prefijo.size(); i < nombre.size() - sufijo.size(); ++i) {
    if (nombre[i] < '0' || nombre[i] > '9') return false;
  }
  return true;
}

void limpiarAbandonados(const Ruta& ruta) {
  // Longer than any write of ours takes: a temporary file of ours untouched for this long belongs
  // to a write that never finished (its process died before the rename).
  constexpr auto edadDeAbandono = std::chrono::minutes(10);
  const Ruta carpeta = ruta.parent_path().empty() ? Ruta(".") : ruta.parent_path();
  const std::string prefijo = prefijoTemporal(ruta);
  const auto limite = std::filesystem::file_time_type::clock::now() - edadDeAbandono;
  std::error_code error;
  for (std::filesystem::directory_iterator it(carpeta, error), fin; !error && it != fin; it.increment(error)) {
    if (!esTemporalDe(textoUtf8(it->path().filename()), prefijo)) continue;
    std::error_code e;
    if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
    const auto cuando = std::filesystem::last_write_time(it->path(), e);
    if (!e && cuando < limite) std::filesystem::remove(it->path(), e);
  }
}

}  // namespace comun

Ruta rutaUtf8(std::string_view texto) { return Ruta(std::u8string(texto.begin(), texto.end())); }

std::string textoUtf8(const Ruta& ruta) {
  const std::u8string texto = ruta.u8string();
  return std::string(texto.begin(), texto.end());
}

}  // namespace rq::archivos
