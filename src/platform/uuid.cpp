#include "platform/uuid.h"

#include <cstdio>
#include <random>

namespace rq {

Uuid Uuid::nuevo() {
  // One generator per thread, seeded from the system's random source.
  thread_local std::mt19937_64 generador = [] {
    std::random_device fuente;
    std::seed_seq semilla{fuente(), fuente(), fuente(), fuente(), fuente(), fuente(), fuente(), fuente()};
    return std::mt19937_64(semilla);
  }();
  Uuid u;
  for (std::size_t i = 0; i < u.bytes.size(); i += 8) {
    const std::uint64_t r = generador();
    for (std::size_t k = 0; k < 8; ++k) u.bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::string Uuid::texto() const {
  std::string salida;
  char hex[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) salida += '-';
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    salida += hex;
  }
  return salida;
}

std::size_t UuidHash::operator()(const Uuid& u) const noexcept {
  std::size_t h = 0;
  for (std::size_t i = 0; i < 8; ++i) h = (h << 8) | u.bytes[i];
  return h ^ (u.bytes[15] * 0x9E3779B97F4A7C15ull);
}

}  // namespace rq
