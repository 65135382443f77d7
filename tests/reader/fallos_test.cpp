// The state line and the cause after a failed download, row by row: the cause the transport gave
// and what it found out about it, on Linux and on macOS; the cause the snapshot carries through
// one meter's life.
#include "reader/fallos.h"

#include <gtest/gtest.h>

#include "banco.h"
#include "meter/usb.h"

namespace rq {
namespace {

using CausaMedidor = ErrorMedidor::Causa;

HechosApertura permiso(std::optional<bool> regla, std::optional<std::vector<unsigned>> acl) {
  HechosApertura h;
  h.usuario = 1000;
  h.reglaInstalada = regla;
  h.nodo = "/dev/bus/usb/001/005";
  h.duenio = 0;
  h.grupo = 0;
  h.modo = 0664;
  h.usuariosAcl = std::move(acl);
  return h;
}

HechosApertura ocupante(std::optional<std::string> nombre) {
  HechosApertura h;
  h.usuario = 1000;
  if (nombre) h.pidOcupante = 4321;
  h.ocupante = std::move(nombre);
  return h;
}

TEST(MensajeDeFallo, SoloLaAperturaSinPermisoOOcupadaTieneTextoPropio) {
  const std::string lnk(mensajesFallo::lnk);
  const std::string instalar = "Sin permiso para usar el medidor: revisá que el paquete rivivu-quibel esté "
                               "instalado y volvé a enchufar el medidor";
  // A Mac has no rule to install: the user can only plug the meter in again.
  const std::string macPermiso =
      "Sin permiso para usar el medidor: desenchufalo, volvé a enchufarlo y abrí Rivivu Quibel de nuevo";
  const std::string ocupado = "Otro programa está usando el medidor: cerralo para que se pueda leer";
  const CausaMedidor permisoSolo{"usb", usb::codigoSinPermiso};
  const struct {
    const char* caso;
    std::optional<ErrorMedidor> error;
    std::string linux;
    std::string mac;
    std::string_view causa;
  } filas[] = {
      {"sin permiso, sin saber más", ErrorMedidor::noAbre("x", permisoSolo), instalar, macPermiso, "sin_permiso"},
      {"sin permiso y sin la regla",
       ErrorMedidor::noAbre("x", CausaMedidor{"usb", usb::codigoSinPermiso, permiso(false, std::vector<unsigned>{})}),
       "Sin permiso para usar el medidor: instalá el paquete rivivu-quibel, que trae su regla de udev, y volvé a "
       "enchufar el medidor",
       macPermiso, "sin_regla"},
      {"con la regla, el ACL no nombra a nadie",
       ErrorMedidor::noAbre("x", CausaMedidor{"usb", usb::codigoSinPermiso, permiso(true, std::vector<unsigned>{})}),
       "Sin permiso para usar el medidor: desenchufalo y volvé a enchufarlo. Si sigue igual, usalo desde la sesión "
       "que está en la pantalla de la computadora",
       macPermiso, "reenchufar"},
      {"con la regla, el ACL nombra a otro usuario",
       ErrorMedidor::noAbre("x", CausaMedidor{"usb", usb::codigoSinPermiso, permiso(true, std::vector<unsigned>{1001})}),
       "Sin permiso para usar el medidor: lo tiene la sesión que está en la pantalla de la computadora, no esta. "
       "Abrí Rivivu Quibel en esa sesión",
       macPermiso, "otra_sesion"},
      {"con la regla, el ACL ya nombra a este usuario",
       ErrorMedidor::noAbre("x", CausaMedidor{"usb", usb::codigoSinPermiso, permiso(true, std::vector<unsigned>{1001, 1000})}),
       instalar, macPermiso, "sin_permiso"},
      {"con la regla, el ACL no se pudo leer",
       ErrorMedidor::noAbre("x", CausaMedidor{"usb", usb::codigoSinPermiso, permiso(true, std::nullopt)}), instalar,
       macPermiso, "sin_permiso"},
      {"otro programa lo tiene, sin saber cuál", ErrorMedidor::noAbre("x", CausaMedidor{"usb", usb::codigoOcupado}), ocupado,
       ocupado, "ocupado"},
      {"otro programa lo tiene, sin hallarlo",
       ErrorMedidor::noAbre("x", CausaMedidor{"usb", usb::codigoOcupado, ocupante(std::nullopt)}), ocupado, ocupado, "ocupado"},
      {"lo tiene un programa con nombre",
       ErrorMedidor::noAbre("x", CausaMedidor{"usb", usb::codigoOcupado, ocupante(std::string("lector-ajeno"))}),
       "«lector-ajeno» está usando el medidor: cerralo para que se pueda leer",
       "«lector-ajeno» está usando el medidor: cerralo para que se pueda leer", "ocupado"},
      {"no abre por otro motivo", ErrorMedidor::noAbre("x", CausaMedidor{"usb", -4}), lnk, lnk, "esperando_lnk"},
      {"no abre sin error del transporte", ErrorMedidor::noAbre(""), lnk, lnk, "esperando_lnk"},
      {"el mismo código en otro dominio", ErrorMedidor::noAbre("x", CausaMedidor{"archivos", usb::codigoSinPermiso}), lnk,
       lnk, "esperando_lnk"},
      {"no respondió", ErrorMedidor::sinRespuesta(), lnk, lnk, "esperando_lnk"},
      {"se cortó", ErrorMedidor::incompleta(0), lnk, lnk, "esperando_lnk"},
      {"sin canales", ErrorMedidor::sinEndpoints(), lnk, lnk, "esperando_lnk"},
      // A transport error in the middle of the exchange (busy included) is not an ErrorMedidor.
      {"error del transporte durante el intercambio", std::nullopt, lnk, lnk, "esperando_lnk"},
  };
  const plataforma::Descripcion linux = plataforma::linuxXdg("/usr");
  const plataforma::Descripcion mac = plataforma::macos();
  for (const auto& f : filas) {
    SCOPED_TRACE(f.caso);
    const ErrorMedidor* error = f.error ? &*f.error : nullptr;
    EXPECT_EQ(mensajeDeFallo(error, linux), f.linux);
    EXPECT_EQ(mensajeDeFallo(error, mac), f.mac);
    EXPECT_EQ(texto(causaDeFallo(error)), f.causa);
  }
  EXPECT_EQ(mensajesFallo::lnk, "Esperando que el medidor muestre Lnk…");
}

// What the log line carries of the facts.
TEST(MensajeDeFallo, LosHechosEnElRegistro) {
  EXPECT_EQ(describir(permiso(true, std::vector<unsigned>{})),
            "/dev/bus/usb/001/005: dueño 0, grupo 0, modo 0664, sin usuarios en su ACL; regla de udev instalada");
  EXPECT_EQ(describir(permiso(false, std::vector<unsigned>{1001, 1002})),
            "/dev/bus/usb/001/005: dueño 0, grupo 0, modo 0664, ACL para 1001 1002; sin la regla de udev del paquete");
  EXPECT_EQ(describir(ocupante(std::string("lector-ajeno"))), "lo tiene abierto «lector-ajeno» (pid 4321)");
  EXPECT_EQ(describir(ocupante(std::nullopt)), "");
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
