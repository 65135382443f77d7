// A simulated USB bus with scriptable meters: a transport like any other, for tests and for the
// development agent (never for the agent itself). Devices can be attached and detached at any moment, described with any
// properties and endpoints, and told how to answer each command, packet by packet and in time.
//
// Time: every delay is measured on the clock given to the bus. Future packets are scheduled with
// reloj.programar(); with a RelojVirtual the simulator holds a RelojVirtual::Ocupado token from
// the moment it has decided to complete a read until that completion has run, so a clock in
// auto-advance mode never jumps past a completion that is already under way.
//
// Threading: completions run on the simulator's own thread ("medidor-sim"). Every member of
// Bus and Dispositivo may be called from any thread. All objects obtained from the bus
// (services, interfaces, pipes, devices) keep the simulator alive; destroy them before the
// clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "meter/protocolo.h"
#include "meter/usb.h"
#include "platform/reloj.h"
#include "simulacion/reloj_virtual.h"

namespace rq::simulado {

// Statuses with which simulated reads complete when they do not succeed.
inline constexpr std::uint32_t estadoAbortado = 0xE00002EB;
inline constexpr std::uint32_t estadoDesconectado = 0xE00002ED;
inline constexpr std::uint32_t estadoDesbordado = 0xE00002E8;

// One step of what the meter sends: a packet, a failed transfer, or the meter being unplugged.
struct Paquete {
  enum class Tipo { datos, fallo, desconexion };
  Tipo tipo = Tipo::datos;
  double tras = 0.0;          // seconds after the previous step (the first: after the command)
  usb::Buffer bytes;          // datos: the transfer's whole content, count byte included
  std::uint32_t estado = 0;   // fallo: the non-zero status the read completes with
};

// A packet carrying `carga` behind its count byte.
Paquete datos(const usb::Buffer& carga, double tras = 0.0);
// The same with a text payload.
Paquete texto(const std::string& carga, double tras = 0.0);
// A transfer of exactly these bytes (a count byte that lies, a read of 0 or 1 byte, ...).
Paquete crudo(usb::Buffer bytes, double tras = 0.0);
// A read that completes with a non-zero status and no bytes.
Paquete fallo(std::uint32_t estado, double tras = 0.0);
// The meter is unplugged at this point of the reply.
Paquete desconexion(double tras = 0.0);

// What the meter sends in answer to one command (or unasked, through Dispositivo::encolar).
struct Respuesta {
  std::vector<Paquete> paquetes;
  // After the packets, this one again and again, each `tras` after the previous one was read,
  // until the interface is closed: a stream that never ends.
  std::optional<Paquete> repetir;

  Respuesta& con(Paquete p) {
    paquetes.push_back(std::move(p));
    return *this;
  }
};

// No answer at all.
Respuesta silencio();
// `carga` cut into packets of at most `porPaquete` payload bytes, `separacion` seconds apart.
Respuesta enPaquetes(const usb::Buffer& carga, std::size_t porPaquete, double separacion = 0.0);
// What a meter answers to the serial-number command: `serie` and the closing byte, in one packet.
Respuesta respuestaSerie(const std::string& serie);
// What a meter answers to the records command: `registros` in packets as full as an IN endpoint
// of this wMaxPacketSize allows.
Respuesta respuestaRegistros(const usb::Buffer& registros, std::size_t maxPaquete);

// How a device looks on the bus.
struct Descripcion {
  usb::Propiedad idVendor = std::int64_t{protocolo::idVendor};
  usb::Propiedad idProduct = std::int64_t{protocolo::idProducto};
  // bInterfaceNumber of each interface of the device, in enumeration order.
  std::vector<usb::Propiedad> interfaces = {std::int64_t{protocolo::numeroInterfaz}};
  // Endpoint address -> raw wMaxPacketSize, for every interface of the device: by default the
  // first IN and the first OUT address the host tries.
  std::map<std::uint8_t, std::uint16_t> endpoints = {{protocolo::direccionesEntrada[0], 64},
                                                     {protocolo::direccionesSalida[0], 64}};
  // Addresses whose pipe throws instead of opening or being absent.
  std::set<std::uint8_t> tubosConError;
  // Non-empty: opening fails with this description, and with this code when it is not 0 (such
  // as usb::codigoSinPermiso or usb::codigoOcupado, as the libusb backend throws them).
  std::string errorAlAbrir;
  int codigoAlAbrir = 0;
  // The attachment identifier cannot be had (idConexion gives 0).
  bool sinIdConexion = false;
};

// Opening fails as the libusb backend reports a device the user may not use (no udev rule), or
// one that another program holds: the same domain, code and text.
void sinPermisoAlAbrir(Descripcion& descripcion);
void ocupadoAlAbrir(Descripcion& descripcion);

// Refusals of the transport, counted from 0 within each opening of the interface; -1 never.
// buffer: the n-th transfer buffer requested; envio: the n-th send; lectura: the n-th read.
struct Rechazos {
  int buffer = -1;
  int envio = -1;
  int lectura = -1;
};

// What happened on a device, in order, for tests to assert on.
struct Evento {
  enum class Tipo { apertura, aperturaFallida, cierre, envio, lectura, aborto };
  Tipo tipo = Tipo::apertura;
  double t = 0.0;             // seconds on the bus's monotonic clock since the bus was made
  std::uint8_t endpoint = 0;  // envio, lectura, aborto
  usb::Buffer datos;          // envio: the OUT packet exactly as sent
  std::size_t tam = 0;        // lectura: the size of the IN transfer asked for
};

class Nucleo;
struct EstadoDispositivo;

// One simulated device; a handle that stays valid while the device is detached and re-attached.
class Dispositivo {
 public:
  // How the device answers a command; `vez` counts the sends of that command from 0 over the
  // device's life. Commands without an answer get silence. A command stops whatever the meter
  // was still going to send (a stream among it); packets already waiting for a read stay. The
  // script runs under the simulator's lock: it must only build the answer.
  void responder(std::uint8_t comando, Respuesta respuesta);
  void responder(std::uint8_t comando, std::function<Respuesta(int vez)> guion);
  // A serial-number and records meter: the serial-number command answers `serie` followed by
  // "\r" (the last byte, which the host drops), the records command answers `registros` in
  // packets as full as the IN endpoint the host picks allows.
  void comoMedidor(const std::string& serie, const usb::Buffer& registros);
  // Packets the meter sends now, unasked (stale bytes from an interrupted exchange).
  void encolar(Respuesta respuesta);
  void rechazar(Rechazos rechazos);
  // Sends are never taken: each one fails after the transport's bound (3 s on the clock).
  void envioSinRespuesta(bool activo);

  // Plugs the device (back) in: a new attachment with a new identifier, last in bus order.
  // Does nothing if it is attached.
  void conectar();
  // Unplugs it: a pending read completes with estadoDesconectado, every later operation on
  // what was opened fails. Does nothing if it is detached.
  void desconectar();
  // The same, `segundos` from now on the bus's clock.
  void conectarTras(double segundos);
  void desconectarTras(double segundos);

  bool conectado() const;
  std::uint64_t idConexion() const;  // of the current (or last) attachment
  int abiertas() const;              // interfaces open right now
  int aperturas() const;             // successful opens so far
  int lecturasDePropiedades() const; // property lookups on this device's services
  std::vector<Evento> eventos() const;
  std::vector<usb::Buffer> enviados() const;  // the OUT packets, in order

  Dispositivo(std::shared_ptr<Nucleo> nucleo, std::shared_ptr<EstadoDispositivo> estado);

 private:
  std::shared_ptr<Nucleo> nucleo_;
  std::shared_ptr<EstadoDispositivo> estado_;
};

class Bus final : public usb::Bus {
 public:
  explicit Bus(Reloj& reloj = relojReal());
  ~Bus() override;

  // Attaches a new device; its identifier is new, and it comes last in enumeration order.
  std::shared_ptr<Dispositivo> conectar(Descripcion descripcion = {});
  // Makes enumerar() fail (return nullptr) while set.
  void fallarEnumeracion(bool activo);
  // Services handed out by enumerations and not yet released.
  int serviciosVivos() const;

  std::unique_ptr<usb::Enumeracion> enumerar() override;

 private:
  std::shared_ptr<Nucleo> nucleo_;
};

}  // namespace rq::simulado
