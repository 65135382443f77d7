// The state line after a failed download, row by row.
#include "reader/fallos.h"

#include <gtest/gtest.h>

#include "meter/usb.h"

namespace rq {
namespace {

TEST(MensajeDeFallo, SoloLaAperturaSinPermisoOOcupadaTieneTextoPropio) {
  using Causa = ErrorMedidor::Causa;
  const ErrorMedidor sinPermiso = ErrorMedidor::noAbre("x", Causa{"usb", usb::codigoSinPermiso});
  const ErrorMedidor ocupado = ErrorMedidor::noAbre("x", Causa{"usb", usb::codigoOcupado});
  const ErrorMedidor desconectado = ErrorMedidor::noAbre("x", Causa{"usb", -4});
  const ErrorMedidor sinCausa = ErrorMedidor::noAbre("");
  const ErrorMedidor otroDominio = ErrorMedidor::noAbre("x", Causa{"archivos", usb::codigoSinPermiso});
  const ErrorMedidor sinRespuesta = ErrorMedidor::sinRespuesta();
  const ErrorMedidor incompleta = ErrorMedidor::incompleta(0);
  const ErrorMedidor sinEndpoints = ErrorMedidor::sinEndpoints();
  const struct {
    const char* caso;
    const ErrorMedidor* error;
    std::string_view esperado;
  } filas[] = {
      {"sin permiso", &sinPermiso, "Sin permiso para usar el medidor: instalá el paquete o la regla de udev"},
      {"otro programa lo tiene", &ocupado, "Otro programa está usando el medidor: cerralo para que se pueda leer"},
      {"no abre por otro motivo", &desconectado, mensajesFallo::lnk},
      {"no abre sin error del transporte", &sinCausa, mensajesFallo::lnk},
      {"el mismo código en otro dominio", &otroDominio, mensajesFallo::lnk},
      {"no respondió", &sinRespuesta, mensajesFallo::lnk},
      {"se cortó", &incompleta, mensajesFallo::lnk},
      {"sin canales", &sinEndpoints, mensajesFallo::lnk},
      // A transport error in the middle of the exchange (busy included) is not an ErrorMedidor.
      {"error del transporte durante el intercambio", nullptr, mensajesFallo::lnk},
  };
  for (const auto& f : filas) {
    SCOPED_TRACE(f.caso);
    EXPECT_EQ(mensajeDeFallo(f.error), f.esperado);
  }
  EXPECT_EQ(mensajesFallo::lnk, "Esperando que el medidor muestre Lnk…");
}

}  // namespace
}  // namespace rq
