// The emulated meter: a device on umockdev's test bed that is plugged in and unplugged, answers
// the usbfs ioctls libusb makes on its node (usbfs.cpp) and speaks the meter's protocol behind
// them (emulador.cpp).
//
// Threading: the test bed calls ioctl() on a thread of its own; everything else runs on the
// main loop. Both take mutex_ for the meter's state.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "opciones.h"

namespace rq::emulado {

class Emulador {
 public:
  explicit Emulador(Opciones o);
  ~Emulador();
  Emulador(const Emulador&) = delete;
  Emulador& operator=(const Emulador&) = delete;

  // Makes the run's temporary folder, the events file and the test bed; false on failure.
  bool iniciar();
  // Plugs the meter in with a new device number.
  void conectar();
  // Unplugs it: what is pending ends as the kernel ends it, the device and its uevent go.
  void desconectar();
  // SIGUSR1: unplugs the meter if it is plugged in, plugs it in if not.
  void alternar();

 private:
  // One usbfs request of the host, kept until it has been reaped.
  struct Urb {
    UMockdevIoctlData* urb;     // the client's struct usbdevfs_urb, resolved
    UMockdevIoctlData* buffer;  // its data buffer, resolved
    unsigned long direccion;    // the client's address of the urb
    std::uint8_t endpoint;
  };

  // Appends one line to the events file.
  void anotar(const std::string& linea);
  // Answers a control request (its setup packet, then room for the answer) as the meter's
  // device would: the string descriptors; the bytes of the answer, or -1 for a stall.
  int control(std::uint8_t* datos, std::size_t largo);
  // What the meter does with one OUT packet.
  void alComando(const std::vector<std::uint8_t>& datos);
  // A stream that never ends: one more packet every 100 ms while the command stands.
  void chorro(unsigned long generacion);
  // Completes pending IN requests with the packets the meter has ready.
  void emparejar();
  void terminar(Urb& u, int estado, int bytes);
  static void soltar(Urb& u);
  static gboolean alIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* cliente, gpointer datos);
  gboolean ioctl(UMockdevIoctlClient* cliente);

  Opciones o_;
  const std::vector<std::uint8_t> registros_;  // the records reply, end mark included
  std::mutex mutex_;
  std::string tmp_, eventos_, nodo_;
  FILE* archivo_ = nullptr;
  UMockdevTestbed* testbed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  int numero_;                    // device number of the last attachment
  unsigned long enchufadas_ = 0;  // attachments so far: what tells one from the next
  std::set<std::string> nodos_;   // device nodes a handler was attached to
  bool conectado_ = false;
  unsigned long generacion_ = 0;
  int pedidosSerie_ = 0, pedidosRegistros_ = 0;
  bool cortarAlVaciar_ = false;
  std::deque<Urb> pendientes_;                    // IN requests waiting for a packet
  std::deque<Urb> retenidos_;                     // OUT requests held by --envio-colgado
  std::deque<Urb> hechos_;                        // finished requests waiting to be reaped
  std::deque<std::vector<std::uint8_t>> salida_;  // packets the meter has ready
};

}  // namespace rq::emulado
