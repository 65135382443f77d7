#include "meter/lectura.h"

#include <utility>

namespace rq {

ErrorMedidor::ErrorMedidor(Caso caso, std::string motivo, std::int64_t bytes)
    : caso_(caso), motivo_(std::move(motivo)), bytes_(bytes) {
  switch (caso_) {
    case Caso::noAbre:
      texto_ = "no se pudo abrir el medidor (" + motivo_ + ")";
      break;
    case Caso::incompleta:
      texto_ = "la lectura se cortó (" + std::to_string(bytes_) + " bytes)";
      break;
    case Caso::sinEndpoints:
      texto_ = "el medidor no tiene los canales esperados";
      break;
    case Caso::sinRespuesta:
      texto_ = "el medidor no respondió";
      break;
  }
}

ErrorMedidor ErrorMedidor::noAbre(std::string motivo, std::optional<Causa> causa) {
  ErrorMedidor error{Caso::noAbre, std::move(motivo), 0};
  error.causa_ = std::move(causa);
  return error;
}
ErrorMedidor ErrorMedidor::incompleta(std::int64_t bytes) { return {Caso::incompleta, {}, bytes}; }
ErrorMedidor ErrorMedidor::sinEndpoints() { return {Caso::sinEndpoints, {}, 0}; }
ErrorMedidor ErrorMedidor::sinRespuesta() { return {Caso::sinRespuesta, {}, 0}; }

}  // namespace rq
