// The development agent's --origen: more origins its HTTP service accepts besides the two, for a
// developer's own page. Only this tool can add any; the shipped agent has no way to.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/http.h"

namespace rq::http {

struct OrigenesDeDesarrollo {
  // Once, before the service starts (they are read without a lock).
  static void servir(std::vector<std::string> otros) { OtrosOrigenes::lista() = std::move(otros); }
};

}  // namespace rq::http
