#include "platform/json.h"

namespace rq {

std::optional<nlohmann::json> leerJson(std::string_view bytes) {
  nlohmann::json valor = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (valor.is_discarded() || !(valor.is_object() || valor.is_array())) return std::nullopt;
  return valor;
}

std::string escribirJson(const nlohmann::json& valor) {
  return valor.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace rq
