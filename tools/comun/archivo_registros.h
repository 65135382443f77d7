// The records file the development tools take: the raw bytes of a records reply, which must end
// with the end mark 0x03 0x04. Shared by the development agent and the emulated-meter launcher,
// so both accept and refuse the same files with the same words.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "meter/protocolo.h"

namespace rq::herramientas {

inline constexpr std::size_t registrosMaximos = 1 << 20;

// The file's bytes, or the Spanish text of what is wrong with it.
inline std::variant<std::vector<std::uint8_t>, std::string> leerArchivoRegistros(const std::string& ruta) {
  std::ifstream archivo(ruta, std::ios::binary);
  if (!archivo) return "no se pudo abrir el archivo de registros '" + ruta + "': " + std::strerror(errno);
  std::vector<std::uint8_t> bytes;
  char bloque[65536];
  while (archivo.read(bloque, sizeof bloque) || archivo.gcount() > 0) {
    bytes.insert(bytes.end(), bloque, bloque + archivo.gcount());
    if (bytes.size() > registrosMaximos)
      return "el archivo de registros '" + ruta + "' pasa de " + std::to_string(registrosMaximos) + " bytes";
  }
  if (archivo.bad()) return "no se pudo leer el archivo de registros '" + ruta + "'";
  if (!protocolo::terminaConMarca(bytes))
    return "el archivo de registros '" + ruta + "' debe terminar con los bytes 0x03 0x04 (tiene " +
           std::to_string(bytes.size()) + " bytes)";
  return bytes;
}

}  // namespace rq::herramientas
