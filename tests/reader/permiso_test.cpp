// The reader over the simulated meter when its interface will not open: for lack of permission
// and because another program holds it the state line says so; for any other reason it asks for
// the link mode. The log line is the same in every case.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "meter/usb.h"
#include "platform/cola.h"
#include "platform/plataforma.h"
#include "platform/reloj.h"
#include "reader/rivivu.h"
#include "simulacion/medidor_simulado.h"
#include "simulacion/rivivu_a_mano.h"

namespace rq {
namespace {

TEST(AperturaFallida, ElMensajeNombraElPermisoOElOcupanteYElRegistroGuardaElError) {
  const struct {
    const char* caso;
    const char* descripcion;  // as the libusb backend words it
    int codigo;               // 0: the simulator's own
    const char* mensaje;
  } filas[] = {
      // The simulated transport finds out nothing more: the text that fits every case.
      // The active platform's words (a Linux package, or a Windows re-plug).
      {"sin permiso", "sin permiso para usar el dispositivo USB: LIBUSB_ERROR_ACCESS", usb::codigoSinPermiso,
       plataforma::activa().textos.sinPermiso},
      {"ocupado", "otro programa está usando el dispositivo USB: LIBUSB_ERROR_BUSY", usb::codigoOcupado,
       "Otro programa está usando el medidor: cerralo para que se pueda leer"},
      {"otro motivo", "falló la apertura en el dispositivo USB: LIBUSB_ERROR_IO", 0,
       "Esperando que el medidor muestre Lnk…"},
  };
  for (const auto& f : filas) {
    SCOPED_TRACE(f.caso);
    RelojVirtual reloj;
    simulado::Bus bus(reloj);
    ColaSerial principal("principal");
    std::mutex mutex;
    std::vector<std::string> log;
    simulado::Descripcion descripcion;
    descripcion.errorAlAbrir = f.descripcion;
    descripcion.codigoAlAbrir = f.codigo;
    auto medidor = bus.conectar(descripcion);
    auto rivivu = Rivivu::crear({AccesoMedidor::sobre(bus, reloj), &reloj, &principal, [&](const std::string& l) {
                                   std::lock_guard lock(mutex);
                                   log.push_back(l);
                                 }});

    RivivuAMano::revisar(*rivivu);
    reloj.avanzar(1.5);
    RivivuAMano::revisar(*rivivu);
    const Rivivu::Resumen resumen = rivivu->resumen();
    EXPECT_EQ(resumen.estado, Rivivu::Estado::error);
    EXPECT_EQ(resumen.mensaje, f.mensaje);
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[1], std::string("intento fallido: no se pudo abrir el medidor (") + f.descripcion + ")");
    }

    // Retries keep the same line; unplugging leaves it for the plain wait.
    reloj.avanzar(1.5);
    RivivuAMano::revisar(*rivivu);
    EXPECT_EQ(rivivu->resumen().mensaje, f.mensaje);
    medidor->desconectar();
    RivivuAMano::revisar(*rivivu);
    EXPECT_EQ(rivivu->resumen().mensaje, "Esperando el medidor");
    principal.sync([] {});
  }
}

}  // namespace
}  // namespace rq
