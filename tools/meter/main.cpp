// rq-medidor-emulado: runs a command with an emulated meter (USB 8E14:0900) on an emulated USB
// bus, so that the unmodified libusb backend, and the whole agent, can talk to a meter on a
// machine without one.
//
// The emulation is umockdev's: a test bed with the device's sysfs entry and device node, and
// our own handler for the usbfs ioctls that libusb makes on that node. The handler answers the
// meter's protocol: every packet begins with its payload count; the command 0x58 gets the serial
// number followed by "\r", the command 0x05 gets the records ending with 0x03 0x04 (made up, or
// read from a file).
//
// SIGUSR1 to this program unplugs the meter if it is plugged in and plugs it back in (with a new
// device number) if it is not. The signal is blocked from the start, in every thread, and taken
// through a signalfd in the main loop, where plugging and unplugging happen anyway.
//
// The command and this program both run with libumockdev-preload (this program re-executes
// itself with it), so that the uevents of plugging and unplugging reach libusb. Each run gets a
// temporary folder of its own (TMPDIR), removed at the end.
//
// Every usbfs event is appended to the file named by RQ_MEDIDOR_EMULADO_EVENTOS in the command's
// environment, one line each ("abrir", "envio 015800...", "descarte", "desconexion", ...),
// so that tests can check what the host did.
//
// Files: opciones (the command line), descripcion (the device as the test bed takes it), emulador
// (plugging, unplugging and the meter's answers), usbfs (the ioctls), temporizador (timers on the
// main loop), supervision (the command and the signals), and this one (the start).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "emulador.h"
#include "opciones.h"
#include "supervision.h"
#include "temporizador.h"

#if defined(__SANITIZE_THREAD__)
// GLib and umockdev are not built for ThreadSanitizer, which then misreads how the test bed's own
// worker thread is torn down. Our code is still checked; theirs is not ours to check.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libumockdev.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n";
}
#endif

namespace {

constexpr const char* precarga = "libumockdev-preload.so.0";
constexpr const char* marcaPrecarga = "RQ_MEDIDOR_EMULADO_PRECARGADO";

// Runs this program again with the preload library in front, so that its own uevents reach the
// emulated bus. Under AddressSanitizer the preload comes before the sanitizer's runtime, which
// it accepts only when told.
void reejecutarConPrecarga(char** argv) {
  if (std::getenv(marcaPrecarga)) return;
  std::string ld = precarga;
  if (const char* previo = std::getenv("LD_PRELOAD"); previo && *previo) ld += std::string(":") + previo;
  setenv("LD_PRELOAD", ld.c_str(), 1);
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += asan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  setenv(marcaPrecarga, "1", 1);
  execv("/proc/self/exe", argv);
  std::perror("rq-medidor-emulado: no se pudo volver a ejecutar");
  std::exit(125);
}

}  // namespace

using namespace rq::emulado;

int main(int argc, char** argv) {
  // Before anything can start a thread (the preload library, GLib, the test bed), so that every
  // thread has SIGUSR1 blocked and it is only ever taken from the signalfd below. The block
  // survives the re-execution with the preload library.
  const sigset_t usuario = senalUsuario();
  pthread_sigmask(SIG_BLOCK, &usuario, nullptr);

  auto pedido = leerOpciones(std::vector<std::string>(argv + 1, argv + argc));
  if (std::holds_alternative<rq::herramientas::Ayuda>(pedido)) {
    std::fputs(textoAyuda().c_str(), stdout);
    return 0;
  }
  if (const auto* error = std::get_if<rq::herramientas::ErrorDeUso>(&pedido)) {
    std::fprintf(stderr, "rq-medidor-emulado: %s\nProbá 'rq-medidor-emulado --help'.\n", error->mensaje.c_str());
    return 2;
  }
  Opciones o = std::get<Opciones>(std::move(pedido));
  reejecutarConPrecarga(argv);

  Emulador emulador(o);
  if (!emulador.iniciar()) return 125;
  if (!o.enchufado) {
    // SIGUSR1 plugs it in.
  } else if (o.conectarTras > 0) {
    despues(o.conectarTras, [&emulador] {
      emulador.conectar();
      return false;
    });
  } else {
    emulador.conectar();
  }
  return ejecutar(std::move(o.comando), emulador,
                  o.fallaAlAbrir == rq::herramientas::FallaAlAbrir::permiso);
}
