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
// environment, one line each ("abrir", "envio 01 58 00 ...", "descarte", "desconexion", ...),
// so that tests can check what the host did.

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <linux/usbdevice_fs.h>
#pragma GCC diagnostic pop

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <vector>
#include <variant>

#include "archivo_registros.h"
#include "meter/protocolo.h"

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

struct Opciones {
  std::string serie = "RQ000001";
  std::size_t registros = 600;   // bytes of the records reply, end mark included
  std::vector<std::uint8_t> archivo;  // the records reply read from --archivo-registros
  std::string archivoRegistros;  // empty: made-up records of `registros` bytes
  bool mudo = false;             // never answers anything
  int fallar = 0;                // the first K serial-number commands go unanswered
  long cortar = -1;              // the first records reply: unplug after this many bytes
  bool sinFin = false;           // the records never end
  bool basura = false;           // stale bytes waiting before the first drain
  bool ocupado = false;          // another program holds the interface
  double conectarTras = 0.0;     // seconds before the meter is plugged in
  double desconectarTras = -1;   // seconds after the first plugging in, unplug
  double reconectarTras = -1;    // seconds after any unplug, plug in again
  unsigned maxPaquete = 64;
  bool bulk = false;             // vendor class with bulk 0x82/0x03 instead of HID 0x81/0x01
  std::vector<std::string> comando;
};

// Largest records file accepted, as for the development agent.

void uso(FILE* destino) {
  std::fprintf(destino,
               "uso: rq-medidor-emulado [opciones] [--] comando [argumentos...]\n"
               "  --serie TEXTO          número de serie (RQ000001)\n"
               "  --registros N          bytes de la respuesta de registros, marca final incluida (600)\n"
               "  --archivo-registros ARCHIVO\n"
               "                         los registros: un archivo de bytes crudos que termina con 0x03 0x04\n"
               "                         (hasta 1048576 bytes; en lugar de --registros)\n"
               "  --mudo                 el medidor nunca responde\n"
               "  --fallar K             no responde los primeros K pedidos de número de serie\n"
               "  --cortar-registros N   en la primera lectura se desconecta tras N bytes de registros\n"
               "  --sin-fin              los registros nunca terminan\n"
               "  --basura               bytes viejos esperando antes del primer vaciado\n"
               "  --ocupado              otro programa tiene la interfaz\n"
               "  --conectar-tras S      se conecta a los S segundos (0)\n"
               "  --desconectar-tras S   se desconecta S segundos después de la primera conexión\n"
               "  --reconectar-tras S    tras cada desconexión vuelve a conectarse a los S segundos\n"
               "  --max-paquete N        wMaxPacketSize de ambos endpoints (64)\n"
               "  --bulk                 clase de fabricante con endpoints bulk 0x82/0x03 (si no, HID 0x81/0x01)\n"
               "  -h, --help, --ayuda    muestra esta ayuda y termina\n"
               "\n"
               "Señales:\n"
               "  SIGUSR1                desenchufa el medidor si está enchufado y lo enchufa si no lo está\n"
               "                         (cada enchufada con un número de dispositivo nuevo)\n"
               "\n"
               "Ejemplo:\n"
               "  rq-medidor-emulado --archivo-registros lectura.bin -- rivivu-quibel &\n"
               "  kill -USR1 $!   desenchufa el medidor; otra vez, lo vuelve a enchufar\n");
}

// The records reply, end mark included: the file's bytes, or `registros` made-up ones.
std::vector<std::uint8_t> registrosDe(const Opciones& o) {
  if (!o.archivoRegistros.empty()) return o.archivo;
  std::vector<std::uint8_t> r;
  for (std::size_t i = 0; i + 2 < o.registros; ++i) r.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
  r.insert(r.end(), std::begin(rq::protocolo::marcaFinal), std::end(rq::protocolo::marcaFinal));
  return r;
}

bool numero(const char* texto, double& valor) {
  char* fin = nullptr;
  errno = 0;
  valor = std::strtod(texto, &fin);
  return errno == 0 && fin != texto && *fin == '\0' && valor >= 0;
}

enum class Pedido { ejecutar, ayuda, error };

Pedido leerOpciones(int argc, char** argv, Opciones& o) {
  int i = 1;
  bool registrosDados = false;
  auto valor = [&](double& v) {
    if (i + 1 >= argc || !numero(argv[i + 1], v)) {
      std::fprintf(stderr, "rq-medidor-emulado: %s necesita un número no negativo\n", argv[i]);
      return false;
    }
    ++i;
    return true;
  };
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    double v = 0;
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--serie") {
      if (i + 1 >= argc) return Pedido::error;
      o.serie = argv[++i];
    } else if (a == "--registros") {
      if (!valor(v) || v < 2) return Pedido::error;
      o.registros = static_cast<std::size_t>(v);
      registrosDados = true;
    } else if (a == "--archivo-registros") {
      if (i + 1 >= argc || !*argv[i + 1]) {
        std::fprintf(stderr, "rq-medidor-emulado: a la opción --archivo-registros le falta su valor\n");
        return Pedido::error;
      }
      o.archivoRegistros = argv[++i];
      auto leido = rq::herramientas::leerArchivoRegistros(o.archivoRegistros);
      if (const auto* error = std::get_if<std::string>(&leido)) {
        std::fprintf(stderr, "rq-medidor-emulado: %s\n", error->c_str());
        return Pedido::error;
      }
      o.archivo = std::get<std::vector<std::uint8_t>>(std::move(leido));
    } else if (a == "-h" || a == "--help" || a == "--ayuda") {
      return Pedido::ayuda;
    } else if (a == "--mudo") {
      o.mudo = true;
    } else if (a == "--fallar") {
      if (!valor(v)) return Pedido::error;
      o.fallar = static_cast<int>(v);
    } else if (a == "--cortar-registros") {
      if (!valor(v)) return Pedido::error;
      o.cortar = static_cast<long>(v);
    } else if (a == "--sin-fin") {
      o.sinFin = true;
    } else if (a == "--basura") {
      o.basura = true;
    } else if (a == "--ocupado") {
      o.ocupado = true;
    } else if (a == "--conectar-tras") {
      if (!valor(o.conectarTras)) return Pedido::error;
    } else if (a == "--desconectar-tras") {
      if (!valor(o.desconectarTras)) return Pedido::error;
    } else if (a == "--reconectar-tras") {
      if (!valor(o.reconectarTras)) return Pedido::error;
    } else if (a == "--max-paquete") {
      if (!valor(v) || v > 1024) return Pedido::error;
      o.maxPaquete = static_cast<unsigned>(v);
    } else if (a == "--bulk") {
      o.bulk = true;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "rq-medidor-emulado: opción desconocida %s\n", a.c_str());
      return Pedido::error;
    } else {
      break;
    }
  }
  if (registrosDados && !o.archivoRegistros.empty()) {
    std::fprintf(stderr, "rq-medidor-emulado: --registros y --archivo-registros no se pueden usar juntas\n");
    return Pedido::error;
  }
  for (; i < argc; ++i) o.comando.emplace_back(argv[i]);
  return o.comando.empty() ? Pedido::error : Pedido::ejecutar;
}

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

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t b : bytes) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

// Four lower-case hex digits, as sysfs and udev write USB numbers.
std::string hex4(unsigned valor) {
  char t[8];
  std::snprintf(t, sizeof t, "%04x", valor & 0xFFFF);
  return t;
}

// ---- the emulated meter ----------------------------------------------------------------------------

struct Urb {
  UMockdevIoctlData* urb;     // the client's struct usbdevfs_urb, resolved
  UMockdevIoctlData* buffer;  // its data buffer, resolved
  unsigned long direccion;    // the client's address of the urb
  std::uint8_t endpoint;
};

class Emulador {
 public:
  explicit Emulador(Opciones o) : o_(std::move(o)), registros_(registrosDe(o_)) {}

  bool iniciar() {
    char plantilla[] = "/tmp/rq-emulado.XXXXXX";
    std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string ruta = base + "/rq-emulado.XXXXXX";
    std::vector<char> buf(ruta.begin(), ruta.end());
    buf.push_back('\0');
    char* hecho = mkdtemp(buf.data());
    if (!hecho) hecho = mkdtemp(plantilla);
    if (!hecho) {
      std::perror("rq-medidor-emulado: mkdtemp");
      return false;
    }
    tmp_ = hecho;
    setenv("TMPDIR", tmp_.c_str(), 1);
    eventos_ = tmp_ + "/eventos.log";
    setenv("RQ_MEDIDOR_EMULADO_EVENTOS", eventos_.c_str(), 1);
    archivo_ = std::fopen(eventos_.c_str(), "w");
    testbed_ = umockdev_testbed_new();
    contexto_ = g_main_context_default();
    return testbed_ != nullptr;
  }

  ~Emulador() {
    if (handler_) {
      if (!nodo_.empty()) umockdev_testbed_detach_ioctl(testbed_, nodo_.c_str(), nullptr);
      g_object_unref(handler_);
    }
    for (Urb& u : pendientes_) soltar(u);
    for (Urb& u : hechos_) soltar(u);
    if (testbed_) g_object_unref(testbed_);
    if (archivo_) std::fclose(archivo_);
    if (!tmp_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tmp_, ec);
    }
  }

  void anotar(const std::string& linea) {
    if (!archivo_) return;
    std::fprintf(archivo_, "%s\n", linea.c_str());
    std::fflush(archivo_);
  }

  // Plugs the meter in with a new device number.
  void conectar() {
    std::lock_guard lock(mutex_);
    if (conectado_) return;
    ++numero_;
    char nodo[64];
    std::snprintf(nodo, sizeof nodo, "/dev/bus/usb/001/%03d", numero_);
    nodo_ = nodo;
    const std::string descripcion = describir();
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, descripcion.c_str(), &error)) {
      std::fprintf(stderr, "rq-medidor-emulado: no se pudo crear el dispositivo: %s\n", error->message);
      g_error_free(error);
      return;
    }
    syspath_ = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    if (handler_) g_object_unref(handler_);
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Emulador::alIoctl), this);
    if (!umockdev_testbed_attach_ioctl(testbed_, nodo_.c_str(), handler_, &error)) {
      std::fprintf(stderr, "rq-medidor-emulado: no se pudo atender el dispositivo: %s\n", error->message);
      g_error_free(error);
      return;
    }
    umockdev_testbed_uevent(testbed_, syspath_.c_str(), "add");
    conectado_ = true;
    salida_.clear();
    if (o_.basura) {
      salida_.push_back(paquete({'V', 'I', 'E', 'J', 'O'}));
      salida_.push_back(paquete({std::begin(rq::protocolo::marcaFinal), std::end(rq::protocolo::marcaFinal)}));
    }
    anotar("conexion " + std::to_string(numero_));
    if (o_.desconectarTras >= 0 && numero_ == 5) programar(o_.desconectarTras, [](Emulador& e) { e.desconectar(); });
  }

  // Unplugs it: what is pending ends as the kernel ends it, the device and its uevent go.
  void desconectar() {
    std::lock_guard lock(mutex_);
    if (!conectado_) return;
    conectado_ = false;
    ++generacion_;
    for (Urb& u : pendientes_) terminar(u, -ESHUTDOWN, 0);
    pendientes_.clear();
    salida_.clear();
    umockdev_testbed_uevent(testbed_, syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, syspath_.c_str());
    anotar("desconexion");
    if (o_.reconectarTras >= 0) programar(o_.reconectarTras, [](Emulador& e) { e.conectar(); });
  }

  void programar(double segundos, void (*accion)(Emulador&)) {
    struct Tarea {
      Emulador* e;
      void (*accion)(Emulador&);
    };
    auto* t = new Tarea{this, accion};
    GSource* s = g_timeout_source_new(static_cast<guint>(segundos * 1000));
    g_source_set_callback(
        s,
        [](gpointer p) -> gboolean {
          auto* tarea = static_cast<Tarea*>(p);
          tarea->accion(*tarea->e);
          return G_SOURCE_REMOVE;
        },
        t, [](gpointer p) { delete static_cast<Tarea*>(p); });
    g_source_attach(s, contexto_);
    g_source_unref(s);
  }

  // SIGUSR1: unplugs the meter if it is plugged in, plugs it in if not. Only the main loop plugs
  // and unplugs, so the state read here is still the state when acting on it.
  void alternar() {
    bool conectado = false;
    {
      std::lock_guard lock(mutex_);
      conectado = conectado_;
    }
    anotar("senal");
    if (conectado)
      desconectar();
    else
      conectar();
  }

  const Opciones& opciones() const { return o_; }

 private:
  std::string describir() const {
    const unsigned mps = o_.maxPaquete;
    char m[8];
    std::snprintf(m, sizeof m, "%02X%02X", mps & 0xFF, (mps >> 8) & 0xFF);
    // Bulk: the first IN and OUT addresses the host tries; HID: the second ones, so both ends of
    // the host's preference lists are walked.
    using rq::protocolo::direccionesEntrada, rq::protocolo::direccionesSalida;
    const auto endpoint = [&](std::uint8_t direccion, const char* tipoEIntervalo) {
      char e[32];
      std::snprintf(e, sizeof e, "0705%02X%.2s%s%.2s", direccion, tipoEIntervalo, m, tipoEIntervalo + 2);
      return std::string(e);
    };
    std::string interfaz, endpoints;
    int total = 9 + 9 + 7 + 7;
    if (o_.bulk) {
      interfaz = "0904000002FF000000";
      endpoints = endpoint(direccionesEntrada[0], "0200") + endpoint(direccionesSalida[0], "0200");
    } else {
      interfaz = "090400000203000000";
      interfaz += "092111010001221D00";
      total += 9;
      endpoints = endpoint(direccionesEntrada[1], "030A") + endpoint(direccionesSalida[1], "030A");
    }
    char config[32];
    std::snprintf(config, sizeof config, "0902%02X%02X0101008032", total & 0xFF, (total >> 8) & 0xFF);
    char dispositivo[48];
    std::snprintf(dispositivo, sizeof dispositivo, "12010002000000%02X%02X%02X%02X%02X000101020301", 0x40,
                  rq::protocolo::idVendor & 0xFF, rq::protocolo::idVendor >> 8, rq::protocolo::idProducto & 0xFF,
                  rq::protocolo::idProducto >> 8);
    const std::string descriptores = std::string(dispositivo) + config + interfaz + endpoints;
    char numero[8];
    std::snprintf(numero, sizeof numero, "%03d", numero_);
    std::string d;
    d += "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n";
    d += std::string("N: bus/usb/001/") + numero + "\n";
    d += "E: BUSNUM=001\n";
    d += std::string("E: DEVNUM=") + numero + "\n";
    d += std::string("E: DEVNAME=/dev/bus/usb/001/") + numero + "\n";
    d += "E: DEVTYPE=usb_device\n";
    d += "E: DRIVER=usb\n";
    d += "E: SUBSYSTEM=usb\n";
    d += "E: MAJOR=189\n";
    d += "E: MINOR=" + std::to_string(numero_ - 1) + "\n";
    d += "E: ID_VENDOR_ID=" + hex4(rq::protocolo::idVendor) + "\n";
    d += "E: ID_MODEL_ID=" + hex4(rq::protocolo::idProducto) + "\n";
    d += "A: busnum=1\\n\n";
    d += "A: devnum=" + std::to_string(numero_) + "\\n\n";
    d += "A: dev=189:" + std::to_string(numero_ - 1) + "\\n\n";
    d += "A: idVendor=" + hex4(rq::protocolo::idVendor) + "\\n\n";
    d += "A: idProduct=" + hex4(rq::protocolo::idProducto) + "\\n\n";
    d += "A: bConfigurationValue=1\\n\n";
    d += "A: bNumConfigurations=1\\n\n";
    d += "A: bNumInterfaces= 1\\n\n";
    d += "A: speed=12\\n\n";
    d += "H: descriptors=" + descriptores + "\n";
    return d;
  }

  static std::vector<std::uint8_t> paquete(const std::vector<std::uint8_t>& carga) {
    return rq::protocolo::paquete(carga);
  }

  // What the meter does with one OUT packet.
  void alComando(const std::vector<std::uint8_t>& datos) {
    const auto comando = rq::protocolo::comandoDe(datos);
    if (!comando || o_.mudo) return;
    ++generacion_;  // a new command ends any stream under way
    if (*comando == rq::protocolo::comandoSerie) {
      if (pedidosSerie_++ < o_.fallar) return;
      std::vector<std::uint8_t> s(o_.serie.begin(), o_.serie.end());
      s.push_back(rq::protocolo::cierreSerie);
      salida_.push_back(paquete(s));
    } else if (*comando == rq::protocolo::comandoRegistros) {
      const bool primera = pedidosRegistros_++ == 0;
      std::vector<std::uint8_t> r = registros_;
      if (o_.sinFin) r.resize(r.size() - 2);  // without its end mark
      std::size_t hasta = r.size();
      if (primera && o_.cortar >= 0) hasta = std::min<std::size_t>(r.size(), static_cast<std::size_t>(o_.cortar));
      const auto parte = std::span<const std::uint8_t>(r).first(hasta);
      for (const auto trozo : rq::protocolo::trozos(parte, rq::protocolo::cargaPorPaquete(o_.maxPaquete)))
        salida_.push_back(rq::protocolo::paquete(trozo));
      if (primera && o_.cortar >= 0) {
        cortarAlVaciar_ = true;
      } else if (o_.sinFin) {
        chorro(generacion_);
      }
    }
  }

  // A stream that never ends: one more packet every 100 ms while the command stands.
  void chorro(unsigned long generacion) {
    struct Tarea {
      Emulador* e;
      unsigned long generacion;
    };
    auto* t = new Tarea{this, generacion};
    GSource* s = g_timeout_source_new(100);
    g_source_set_callback(
        s,
        [](gpointer p) -> gboolean {
          auto* tarea = static_cast<Tarea*>(p);
          Emulador& e = *tarea->e;
          std::lock_guard lock(e.mutex_);
          if (!e.conectado_ || e.generacion_ != tarea->generacion) return G_SOURCE_REMOVE;
          e.salida_.push_back(e.paquete({0x11, 0x22}));
          e.emparejar();
          return G_SOURCE_CONTINUE;
        },
        t, [](gpointer p) { delete static_cast<Tarea*>(p); });
    g_source_attach(s, contexto_);
    g_source_unref(s);
  }

  // Completes pending IN requests with the packets the meter has ready.
  void emparejar() {
    while (!pendientes_.empty() && !salida_.empty()) {
      Urb u = pendientes_.front();
      pendientes_.pop_front();
      std::vector<std::uint8_t> p = std::move(salida_.front());
      salida_.pop_front();
      const std::size_t n = std::min<std::size_t>(p.size(), static_cast<std::size_t>(u.buffer->data_len));
      std::memcpy(u.buffer->data, p.data(), n);
      terminar(u, 0, static_cast<int>(n));
    }
    // The cut comes while the host waits for more, so the unplug ends a pending read.
    if (cortarAlVaciar_ && salida_.empty() && !pendientes_.empty()) {
      cortarAlVaciar_ = false;
      programar(0.01, [](Emulador& e) { e.desconectar(); });
    }
  }

  void terminar(Urb& u, int estado, int bytes) {
    auto* urb = static_cast<usbdevfs_urb*>(static_cast<void*>(u.urb->data));
    urb->status = estado;
    urb->actual_length = bytes;
    hechos_.push_back(u);
  }

  static void soltar(Urb& u) {
    if (u.buffer) g_object_unref(u.buffer);
    g_object_unref(u.urb);
  }

  static gboolean alIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* cliente, gpointer datos) {
    return static_cast<Emulador*>(datos)->ioctl(cliente);
  }

  gboolean ioctl(UMockdevIoctlClient* cliente) {
    std::unique_lock lock(mutex_);
    const gulong pedido = umockdev_ioctl_client_get_request(cliente);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(cliente);
    GError* error = nullptr;
    auto fallar = [&](int e) {
      umockdev_ioctl_client_complete(cliente, -1, e);
      return TRUE;
    };
    auto bien = [&](long r = 0) {
      umockdev_ioctl_client_complete(cliente, r, 0);
      return TRUE;
    };

    if (pedido == USBDEVFS_REAPURB || pedido == USBDEVFS_REAPURBNDELAY) {
      UMockdevIoctlData* destino = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
      if (!destino) return fallar(EFAULT);
      if (!hechos_.empty()) {
        Urb u = hechos_.front();
        hechos_.pop_front();
        umockdev_ioctl_data_set_ptr(destino, 0, u.urb);
        umockdev_ioctl_data_unref(destino);
        bien();
        soltar(u);
        return TRUE;
      }
      umockdev_ioctl_data_unref(destino);
      if (!conectado_) return fallar(ENODEV);
      // Nothing finished: say so only after a millisecond, or the host's poll loop, which sees
      // the emulated node always ready, spins a core.
      g_object_ref(cliente);
      GSource* s = g_timeout_source_new(1);
      g_source_set_callback(
          s,
          [](gpointer c) -> gboolean {
            umockdev_ioctl_client_complete(static_cast<UMockdevIoctlClient*>(c), -1, EAGAIN);
            return G_SOURCE_REMOVE;
          },
          cliente, g_object_unref);
      g_source_attach(s, contexto_);
      g_source_unref(s);
      return TRUE;
    }

    if (!conectado_) return fallar(ENODEV);

    switch (pedido) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
        if (!caps) return fallar(EFAULT);
        const std::uint32_t valor = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(caps->data, &valor, sizeof valor);
        umockdev_ioctl_data_unref(caps);
        return bien();
      }
      case USBDEVFS_CLAIMINTERFACE:
        if (o_.ocupado) {
          anotar("ocupado");
          return fallar(EBUSY);
        }
        anotar("abrir");
        return bien();
      case USBDEVFS_RELEASEINTERFACE:
        anotar("cerrar");
        return bien();
      case USBDEVFS_GETDRIVER:
        return fallar(ENODATA);
      case USBDEVFS_IOCTL:
        return fallar(ENODATA);  // no kernel driver to detach
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
        return bien();
      case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (!d) return fallar(EFAULT);
        auto* urb = static_cast<usbdevfs_urb*>(static_cast<void*>(d->data));
        if (urb->buffer_length < 0 || urb->buffer_length > 65536) {
          umockdev_ioctl_data_unref(d);
          return fallar(EINVAL);
        }
        UMockdevIoctlData* b = urb->buffer_length > 0
                                   ? umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_urb, buffer),
                                                                 static_cast<gsize>(urb->buffer_length), &error)
                                   : nullptr;
        if (b) g_object_ref(b);  // kept until reaped; the urb holds it as well
        Urb u{d, b, d->client_addr, urb->endpoint};
        if (urb->endpoint & 0x80) {
          pendientes_.push_back(u);
          emparejar();
        } else {
          std::vector<std::uint8_t> datos;
          if (b) datos.assign(b->data, b->data + b->data_len);
          anotar("envio " + hex(datos));
          terminar(u, 0, urb->buffer_length);
          alComando(datos);
          emparejar();
        }
        return bien();
      }
      case USBDEVFS_DISCARDURB: {
        const unsigned long direccion = *static_cast<unsigned long*>(static_cast<void*>(arg->data));
        for (auto it = pendientes_.begin(); it != pendientes_.end(); ++it) {
          if (it->direccion == direccion) {
            Urb u = *it;
            pendientes_.erase(it);
            terminar(u, -ENOENT, 0);
            anotar("descarte");
            return bien();
          }
        }
        return fallar(EINVAL);
      }
      default:
        return fallar(ENOTTY);
    }
  }

  Opciones o_;
  const std::vector<std::uint8_t> registros_;  // the records reply, end mark included
  std::mutex mutex_;
  std::string tmp_, eventos_, nodo_, syspath_;
  FILE* archivo_ = nullptr;
  UMockdevTestbed* testbed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  GMainContext* contexto_ = nullptr;
  int numero_ = 4;  // device number of the last attachment: 5 for the first one
  bool conectado_ = false;
  unsigned long generacion_ = 0;
  int pedidosSerie_ = 0, pedidosRegistros_ = 0;
  bool cortarAlVaciar_ = false;
  std::deque<Urb> pendientes_;               // IN requests waiting for a packet
  std::deque<Urb> hechos_;                   // finished requests waiting to be reaped
  std::deque<std::vector<std::uint8_t>> salida_;  // packets the meter has ready
};

struct Ejecucion {
  GMainLoop* bucle;
  int codigo = 1;
  GPid hijo = 0;
};

// SIGUSR1 alone, as a set.
sigset_t senalUsuario() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGUSR1);
  return s;
}

// Each SIGUSR1 that arrived (standard signals that come together count once) plugs or unplugs.
gboolean alSenalUsuario(gint fd, GIOCondition, gpointer datos) {
  signalfd_siginfo info;
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) static_cast<Emulador*>(datos)->alternar();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can start a thread (the preload library, GLib, the test bed), so that every
  // thread has SIGUSR1 blocked and it is only ever taken from the signalfd below. The block
  // survives the re-execution with the preload library.
  const sigset_t usuario = senalUsuario();
  pthread_sigmask(SIG_BLOCK, &usuario, nullptr);

  Opciones o;
  switch (leerOpciones(argc, argv, o)) {
    case Pedido::ejecutar:
      break;
    case Pedido::ayuda:
      uso(stdout);
      return 0;
    case Pedido::error:
      uso(stderr);
      return 2;
  }
  reejecutarConPrecarga(argv);

  Emulador emulador(o);
  if (!emulador.iniciar()) return 125;
  const int fdSenal = signalfd(-1, &usuario, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fdSenal < 0) {
    std::perror("rq-medidor-emulado: signalfd");
    return 125;
  }
  const guint fuenteSenal = g_unix_fd_add(fdSenal, G_IO_IN, alSenalUsuario, &emulador);
  if (o.conectarTras > 0)
    emulador.programar(o.conectarTras, [](Emulador& e) { e.conectar(); });
  else
    emulador.conectar();

  Ejecucion ej{g_main_loop_new(nullptr, FALSE)};
  std::vector<char*> args;
  for (std::string& a : o.comando) args.push_back(a.data());
  args.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, args.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_CHILD_INHERITS_STDIN),
                     // The block of SIGUSR1 is this program's own: the command starts with it unblocked.
                     [](gpointer) {
                       const sigset_t s = senalUsuario();
                       sigprocmask(SIG_UNBLOCK, &s, nullptr);
                     },
                     nullptr, &ej.hijo, &error)) {
    std::fprintf(stderr, "rq-medidor-emulado: no se pudo ejecutar %s: %s\n", args[0], error->message);
    g_error_free(error);
    g_main_loop_unref(ej.bucle);
    g_source_remove(fuenteSenal);
    close(fdSenal);
    return 127;
  }
  g_child_watch_add(
      ej.hijo,
      [](GPid pid, gint estado, gpointer p) {
        auto* e = static_cast<Ejecucion*>(p);
        e->codigo = WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
        g_spawn_close_pid(pid);
        g_main_loop_quit(e->bucle);
      },
      &ej);
  auto reenviar = [](gpointer p) -> gboolean {
    kill(static_cast<Ejecucion*>(p)->hijo, SIGTERM);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, reenviar, &ej);
  g_unix_signal_add(SIGINT, reenviar, &ej);
  g_main_loop_run(ej.bucle);
  g_main_loop_unref(ej.bucle);
  g_source_remove(fuenteSenal);
  close(fdSenal);
  return ej.codigo;
}
