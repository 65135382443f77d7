// The state line and the cause after a failed download, row by row; the cause the snapshot
// carries through one meter's life.
#include "reader/fallos.h"

#include <gtest/gtest.h>

#include "banco.h"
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
    std::string_view causa;
  } filas[] = {
      {"sin permiso", &sinPermiso, "Sin permiso para usar el medidor: instalá el paquete o la regla de udev",
       "sin_permiso"},
      {"otro programa lo tiene", &ocupado, "Otro programa está usando el medidor: cerralo para que se pueda leer",
       "ocupado"},
      {"no abre por otro motivo", &desconectado, mensajesFallo::lnk, "esperando_lnk"},
      {"no abre sin error del transporte", &sinCausa, mensajesFallo::lnk, "esperando_lnk"},
      {"el mismo código en otro dominio", &otroDominio, mensajesFallo::lnk, "esperando_lnk"},
      {"no respondió", &sinRespuesta, mensajesFallo::lnk, "esperando_lnk"},
      {"se cortó", &incompleta, mensajesFallo::lnk, "esperando_lnk"},
      {"sin canales", &sinEndpoints, mensajesFallo::lnk, "esperando_lnk"},
      // A transport error in the middle of the exchange (busy included) is not an ErrorMedidor.
      {"error del transporte durante el intercambio", nullptr, mensajesFallo::lnk, "esperando_lnk"},
  };
  for (const auto& f : filas) {
    SCOPED_TRACE(f.caso);
    EXPECT_EQ(mensajeDeFallo(f.error), f.esperado);
    EXPECT_EQ(texto(causaDeFallo(f.error)), f.causa);
  }
  EXPECT_EQ(mensajesFallo::lnk, "Esperando que el medidor muestre Lnk…");
}

// The snapshot's cause as one meter comes, fails, is read, is handed out and goes.
TEST(Causa, SigueAlLectorDuranteLaVidaDeUnMedidor) {
  using Causa = Rivivu::Causa;
  prueba::Banco banco;
  const auto causa = [&] { return banco.estado().causa; };
  EXPECT_EQ(causa(), Causa::desenchufado);

  banco.fallaCon(ErrorMedidor::noAbre("x", ErrorMedidor::Causa{"usb", usb::codigoOcupado}));
  banco.conectar(1);
  banco.revisar();
  EXPECT_EQ(causa(), Causa::leyendo) << "attached, settling before its first download";
  banco.pasar(1.5);
  ASSERT_TRUE(banco.revisar());
  EXPECT_EQ(banco.duranteDescarga->causa, Causa::leyendo);
  EXPECT_EQ(causa(), Causa::ocupado);

  banco.fallaCon(ErrorMedidor::sinRespuesta());
  banco.pasar(1.5);
  ASSERT_TRUE(banco.revisar());
  EXPECT_EQ(causa(), Causa::esperandoLnk) << "the cause is the last failure's";

  banco.leeBien();
  banco.pasar(1.5);
  ASSERT_TRUE(banco.revisar());
  EXPECT_EQ(causa(), Causa::lista);
  banco.pedir(30, [](Rivivu::Resultado) {});
  EXPECT_EQ(causa(), Causa::yaLeido) << "handed out: the same attachment is not read again";

  banco.desconectar();
  banco.revisar();
  EXPECT_EQ(causa(), Causa::desenchufado);
  banco.conectar(2);
  banco.revisar();
  EXPECT_EQ(causa(), Causa::leyendo) << "a new attachment is not the last one, read already";

  // A stored reading whose life ends with the meter still attached: plug it in again.
  banco.pasar(1.5);
  ASSERT_TRUE(banco.revisar());
  EXPECT_EQ(causa(), Causa::lista);
  banco.pasar(Rivivu::vigencia);
  EXPECT_EQ(causa(), Causa::yaLeido);
  banco.principal.sync([] {});
}

}  // namespace
}  // namespace rq
