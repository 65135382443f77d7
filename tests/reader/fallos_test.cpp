// The state line after a failed download, row by row: the cause the transport gave and what it
// found out about it, on Linux and on macOS.
#include "reader/fallos.h"

#include <gtest/gtest.h>

#include "meter/usb.h"

namespace rq {
namespace {

using Causa = ErrorMedidor::Causa;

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
  const std::string macPermiso = "Sin permiso para usar el medidor: instalá el paquete o la regla de udev";
  const std::string ocupado = "Otro programa está usando el medidor: cerralo para que se pueda leer";
  const struct {
    const char* caso;
    std::optional<ErrorMedidor> error;
    std::string linux;
    std::string mac;
  } filas[] = {
      {"sin permiso, sin saber más", ErrorMedidor::noAbre("x", Causa{"usb", usb::codigoSinPermiso}), instalar,
       macPermiso},
      {"sin permiso y sin la regla", ErrorMedidor::noAbre("x", Causa{"usb", usb::codigoSinPermiso, permiso(false, std::vector<unsigned>{})}),
       "Sin permiso para usar el medidor: instalá el paquete rivivu-quibel, que trae su regla de udev, y volvé a "
       "enchufar el medidor",
       macPermiso},
      {"con la regla, el ACL no nombra a nadie",
       ErrorMedidor::noAbre("x", Causa{"usb", usb::codigoSinPermiso, permiso(true, std::vector<unsigned>{})}),
       "Sin permiso para usar el medidor: desenchufalo y volvé a enchufarlo. Si sigue igual, usalo desde la sesión "
       "que está en la pantalla de la computadora",
       macPermiso},
      {"con la regla, el ACL nombra a otro usuario",
       ErrorMedidor::noAbre("x", Causa{"usb", usb::codigoSinPermiso, permiso(true, std::vector<unsigned>{1001})}),
       "Sin permiso para usar el medidor: lo tiene la sesión que está en la pantalla de la computadora, no esta. "
       "Abrí Rivivu Quibel en esa sesión",
       macPermiso},
      {"con la regla, el ACL ya nombra a este usuario",
       ErrorMedidor::noAbre("x", Causa{"usb", usb::codigoSinPermiso, permiso(true, std::vector<unsigned>{1001, 1000})}),
       instalar, macPermiso},
      {"con la regla, el ACL no se pudo leer",
       ErrorMedidor::noAbre("x", Causa{"usb", usb::codigoSinPermiso, permiso(true, std::nullopt)}), instalar,
       macPermiso},
      {"otro programa lo tiene, sin saber cuál", ErrorMedidor::noAbre("x", Causa{"usb", usb::codigoOcupado}), ocupado,
       ocupado},
      {"otro programa lo tiene, sin hallarlo",
       ErrorMedidor::noAbre("x", Causa{"usb", usb::codigoOcupado, ocupante(std::nullopt)}), ocupado, ocupado},
      {"lo tiene un programa con nombre",
       ErrorMedidor::noAbre("x", Causa{"usb", usb::codigoOcupado, ocupante(std::string("lector-ajeno"))}),
       "«lector-ajeno» está usando el medidor: cerralo para que se pueda leer",
       "«lector-ajeno» está usando el medidor: cerralo para que se pueda leer"},
      {"no abre por otro motivo", ErrorMedidor::noAbre("x", Causa{"usb", -4}), lnk, lnk},
      {"no abre sin error del transporte", ErrorMedidor::noAbre(""), lnk, lnk},
      {"el mismo código en otro dominio", ErrorMedidor::noAbre("x", Causa{"archivos", usb::codigoSinPermiso}), lnk,
       lnk},
      {"no respondió", ErrorMedidor::sinRespuesta(), lnk, lnk},
      {"se cortó", ErrorMedidor::incompleta(0), lnk, lnk},
      {"sin canales", ErrorMedidor::sinEndpoints(), lnk, lnk},
      // A transport error in the middle of the exchange (busy included) is not an ErrorMedidor.
      {"error del transporte durante el intercambio", std::nullopt, lnk, lnk},
  };
  const plataforma::Descripcion linux = plataforma::linuxXdg("/usr");
  const plataforma::Descripcion mac = plataforma::macos();
  for (const auto& f : filas) {
    SCOPED_TRACE(f.caso);
    const ErrorMedidor* error = f.error ? &*f.error : nullptr;
    EXPECT_EQ(mensajeDeFallo(error, linux), f.linux);
    EXPECT_EQ(mensajeDeFallo(error, mac), f.mac);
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

}  // namespace
}  // namespace rq
