// Random (version 4) 128-bit identifiers.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace rq {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A fresh identifier from the system's random source. Any thread.
  static Uuid nuevo();
  // 8-4-4-4-12 lower-case hexadecimal.
  std::string texto() const;
  auto operator<=>(const Uuid&) const = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept;
};

}  // namespace rq
