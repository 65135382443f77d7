// The meter's wire protocol, written once: who the meter is on the bus, the endpoints the host
// tries, the commands, the count-byte framing and the end mark of the records. The reader's
// exchange speaks it; the simulated meter, the development agent and the emulated meter answer it.
// Header only and standard library only, so that the development tools use it without linking
// anything else of ours.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rq::protocolo {

using Bytes = std::vector<std::uint8_t>;

// The meter's USB identity and the interface that is used.
inline constexpr std::uint16_t idVendor = 0x8E14;
inline constexpr std::uint16_t idProducto = 0x0900;
inline constexpr std::uint8_t numeroInterfaz = 0;

// Endpoint addresses the host tries, in this order; the first that opens is used.
inline constexpr std::uint8_t direccionesEntrada[] = {0x82, 0x81, 0x83};
inline constexpr std::uint8_t direccionesSalida[] = {0x03, 0x01, 0x02};
// An IN transfer is never shorter than 8 bytes, an OUT packet never shorter than 2, whatever the
// endpoint reports as its maximum packet size.
inline constexpr std::size_t tamMinimoEntrada = 8;
inline constexpr std::size_t tamMinimoSalida = 2;

// One-byte commands.
inline constexpr std::uint8_t comandoSerie = 0x58;      // ASCII 'X': the serial number
inline constexpr std::uint8_t comandoRegistros = 0x05;  // the stored records

// The records reply ends with these two bytes.
inline constexpr std::uint8_t marcaFinal[2] = {0x03, 0x04};
// The serial number is text followed by one more byte, which the host drops; the meter sends a
// carriage return there.
inline constexpr std::uint8_t cierreSerie = '\r';

// Framing: every packet, either way, begins with the count of the payload bytes behind it.
inline constexpr std::size_t cargaMaxima = 255;

// The IN transfer size, or the OUT packet size, for an endpoint's raw wMaxPacketSize.
inline constexpr std::size_t tamEntrada(std::size_t maxPaquete) { return std::max(maxPaquete, tamMinimoEntrada); }
inline constexpr std::size_t tamSalida(std::size_t maxPaquete) { return std::max(maxPaquete, tamMinimoSalida); }

// The most payload a meter puts in one IN packet of an endpoint with this wMaxPacketSize.
inline constexpr std::size_t cargaPorPaquete(std::size_t maxPaquete) {
  return std::min(tamEntrada(maxPaquete) - 1, cargaMaxima);
}

// One command as the host sends it: count 1, the command, zero padding up to `tam` bytes (at
// least the 2 that carry the command).
inline Bytes paqueteComando(std::uint8_t comando, std::size_t tam) {
  Bytes p(std::max(tam, tamMinimoSalida), 0x00);
  p[0] = 0x01;
  p[1] = comando;
  return p;
}

// The command an OUT packet carries, if it carries one.
inline std::optional<std::uint8_t> comandoDe(std::span<const std::uint8_t> paquete) {
  if (paquete.size() < 2 || paquete[0] < 1) return std::nullopt;
  return paquete[1];
}

// A packet carrying `carga` behind its count byte; a longer payload counts as 255.
inline Bytes paquete(std::span<const std::uint8_t> carga) {
  Bytes p;
  p.reserve(carga.size() + 1);
  p.push_back(static_cast<std::uint8_t>(std::min(carga.size(), cargaMaxima)));
  p.insert(p.end(), carga.begin(), carga.end());
  return p;
}

// `carga` cut into payloads of at most `porPaquete` bytes (1 to 255), in order.
inline std::vector<std::span<const std::uint8_t>> trozos(std::span<const std::uint8_t> carga,
                                                         std::size_t porPaquete) {
  porPaquete = std::clamp<std::size_t>(porPaquete, 1, cargaMaxima);
  std::vector<std::span<const std::uint8_t>> r;
  for (std::size_t i = 0; i < carga.size(); i += porPaquete)
    r.push_back(carga.subspan(i, std::min(porPaquete, carga.size() - i)));
  return r;
}

// The payload of an IN transfer that delivered `recibido`: at most as many bytes behind the count
// byte as it announces and as arrived. Nothing for a transfer under 2 bytes or a count of 0.
inline std::span<const std::uint8_t> cargaDe(std::span<const std::uint8_t> recibido) {
  if (recibido.size() < 2) return {};
  return recibido.subspan(1, std::min<std::size_t>(recibido[0], recibido.size() - 1));
}

// True when the reply has at least 2 bytes and ends with the end mark.
inline bool terminaConMarca(std::span<const std::uint8_t> respuesta) {
  const std::size_t n = respuesta.size();
  return n >= 2 && respuesta[n - 2] == marcaFinal[0] && respuesta[n - 1] == marcaFinal[1];
}

}  // namespace rq::protocolo
