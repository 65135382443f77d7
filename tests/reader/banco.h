// A test bench for the reader: a scripted meter, the virtual clock, a serial queue standing in
// for the main queue, and a recording log. Checks are driven by hand, one revisar() at a time,
// from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meter/lectura.h"
#include "meter/usb.h"
#include "platform/cola.h"
#include "platform/error.h"
#include "platform/reloj.h"
#include "reader/rivivu.h"
#include "simulacion/reloj_virtual.h"
#include "simulacion/rivivu_a_mano.h"

namespace rq::prueba {

// A found meter interface: carries its attachment identifier and counts the handles alive.
class ServicioPrueba final : public usb::Servicio {
 public:
  ServicioPrueba(std::uint64_t id, std::atomic<int>& vivos) : id_(id), vivos_(vivos) { ++vivos_; }
  ~ServicioPrueba() override { --vivos_; }
  usb::Propiedad propiedad(std::string_view) override { return std::monostate{}; }
  std::uint64_t idConexion() override { return id_; }
  std::unique_ptr<usb::Interfaz> abrir() override { throw Error("usb", -1, "no se abre en las pruebas"); }

 private:
  std::uint64_t id_;
  std::atomic<int>& vivos_;
};

// A reading as a download would build it: `bytes` record bytes ending with the end mark.
inline Lectura lecturaDe(std::string serie, std::size_t bytes, Instante fecha) {
  std::vector<std::uint8_t> registros(bytes < 2 ? 2 : bytes, 0x11);
  registros[registros.size() - 2] = 0x03;
  registros.back() = 0x04;
  return Lectura{std::move(serie), std::move(registros), fecha};
}

class Banco {
 public:
  Banco() {
    rivivu = Rivivu::crear(entorno());
    rivivu->setAlCambiar([this] {
      if (!principal.enEsteHilo()) avisoFueraDePrincipal = true;
      ++avisos;
    });
  }

  ~Banco() {
    // Let every pending time-out run and finish, so nothing but this bench holds the reader.
    reloj.avanzar(1e6);
    RivivuAMano::esperarCola(*rivivu);
    principal.sync([] {});
    rivivu.reset();
  }

  Rivivu::Entorno entorno() {
    AccesoMedidor acceso;
    acceso.buscar = [this]() -> std::unique_ptr<usb::Servicio> {
      if (!conexion) return nullptr;
      return std::make_unique<ServicioPrueba>(*conexion, vivos);
    };
    acceso.idConexion = [](usb::Servicio& s) { return s.idConexion(); };
    acceso.leer = [this](usb::Servicio&) {
      ++descargas;
      handleVivoEnDescarga = vivos.load() == 1;
      // The state stays readable while a download runs.
      duranteDescarga = rivivu->resumen();
      return descarga();
    };
    return Rivivu::Entorno{std::move(acceso), &reloj, &principal, [this](const std::string& linea) {
                             std::lock_guard lock(mutex);
                             log.push_back(linea);
                           }};
  }

  // ---- the meter ----
  void conectar(std::uint64_t id) { conexion = id; }
  void desconectar() { conexion.reset(); }
  // The next downloads take `segundos` and bring a reading of `bytes` bytes from `serie`.
  void leeBien(std::string serie = "ABC123", std::size_t bytes = 6, double segundos = 0.0) {
    descarga = [this, serie, bytes, segundos] {
      reloj.avanzar(segundos);
      return lecturaDe(serie, bytes, reloj.ahora());
    };
  }
  template <class E>
  void fallaCon(E error) {
    descarga = [error]() -> Lectura { throw error; };
  }

  // ---- driving ----
  // One check; true when it ran a download.
  bool revisar() {
    const int antes = descargas;
    RivivuAMano::revisar(*rivivu);
    EXPECT_EQ(vivos.load(), 0) << "the handle must be released at the end of every check";
    return descargas != antes;
  }
  void pasar(double segundos) { reloj.avanzar(segundos); }
  // Makes a request and waits until the reader has taken it in (its time-out counts from then).
  void pedir(double esperar, Rivivu::Completion completion) {
    rivivu->pedir(esperar, std::move(completion));
    RivivuAMano::esperarCola(*rivivu);
  }
  // Attaches a meter, lets it settle, and runs its first download with whatever `descarga` does.
  void primerIntento(std::uint64_t id = 1) {
    conectar(id);
    revisar();
    pasar(1.5);
    ASSERT_TRUE(revisar());
  }
  void llegarAListo(std::uint64_t id = 1, std::string serie = "ABC123") {
    leeBien(std::move(serie));
    primerIntento(id);
    ASSERT_EQ(estado().estado, Rivivu::Estado::listo);
  }
  void llegarAError(std::uint64_t id = 1) {
    fallaCon(ErrorMedidor::sinRespuesta());
    primerIntento(id);
    ASSERT_EQ(estado().estado, Rivivu::Estado::error);
  }

  // ---- observing ----
  // The snapshot once the reader's queue has run what is due (timers fired by pasar() among it).
  Rivivu::Resumen estado() {
    RivivuAMano::esperarCola(*rivivu);
    return rivivu->resumen();
  }
  // Change callbacks that have run so far, after every change already made has been announced.
  int avisosHastaAhora() {
    RivivuAMano::esperarCola(*rivivu);   // requests posted before have run on the reader queue
    principal.sync([] {});   // and the callbacks they posted have run on the main queue
    return avisos.load();
  }
  std::vector<std::string> lineas() {
    std::lock_guard lock(mutex);
    return log;
  }
  void olvidarLineas() {
    std::lock_guard lock(mutex);
    log.clear();
  }

  RelojVirtual reloj;
  std::mutex mutex;
  std::vector<std::string> log;
  std::atomic<int> avisos{0};
  std::atomic<bool> avisoFueraDePrincipal{false};
  std::atomic<int> vivos{0};
  ColaSerial principal{"principal"};

  std::optional<std::uint64_t> conexion;
  std::function<Lectura()> descarga = []() -> Lectura { throw ErrorMedidor::sinRespuesta(); };
  int descargas = 0;
  bool handleVivoEnDescarga = false;
  std::optional<Rivivu::Resumen> duranteDescarga;

  std::shared_ptr<Rivivu> rivivu;
};

}  // namespace rq::prueba
