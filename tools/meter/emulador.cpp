#include "emulador.h"

#include <algorithm>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <span>
#include <utility>

#include "descripcion.h"
#include "meter/protocolo.h"
#include "temporizador.h"

namespace rq::emulado {

Emulador::Emulador(Opciones o)
    : o_(std::move(o)), registros_(registrosDe(o_)), numero_(o_.primerDispositivo - 1) {}

bool Emulador::iniciar() {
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
  return testbed_ != nullptr;
}

Emulador::~Emulador() {
  if (handler_) {
    if (!nodo_.empty()) umockdev_testbed_detach_ioctl(testbed_, nodo_.c_str(), nullptr);
    g_object_unref(handler_);
  }
  for (Urb& u : pendientes_) soltar(u);
  for (Urb& u : hechos_) soltar(u);
  for (Urb& u : retenidos_) soltar(u);
  if (testbed_) g_object_unref(testbed_);
  if (archivo_) std::fclose(archivo_);
  if (!tmp_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }
}

void Emulador::anotar(const std::string& linea) {
  if (!archivo_) return;
  if (o_.tiempos) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    std::fprintf(archivo_, "%lld.%06ld ", static_cast<long long>(t.tv_sec), t.tv_nsec / 1000);
  }
  std::fprintf(archivo_, "%s\n", linea.c_str());
  std::fflush(archivo_);
}

// Plugs the meter in with a new device number.
//
// The order matters: adding the device from its description already announces it (the test bed
// sends the "add" uevent itself), and a host that hears it may open the node at once. Its ioctl
// socket must be listening by then: with no socket the preload library quietly falls back to the
// test bed's default handler, which answers every usbfs ioctl with ENOTTY (libusb then fails the
// open with LIBUSB_ERROR_OTHER), and with a socket bound but not yet listening it ends the host
// ("Failed to connect to ioctl socket"). So the handler is attached first, to the node's path,
// and the device added after it. The host's first ioctls wait on mutex_ until the attachment is
// complete.
void Emulador::conectar() {
  std::lock_guard lock(mutex_);
  if (conectado_) return;
  // A re-plug may come back at the same address (macOS does not promise a new one).
  if (!(o_.mismaDireccion && enchufadas_ > 0)) numero_ = siguienteNumero(numero_, numerosDelBus);
  ++enchufadas_;
  char nodo[64];
  std::snprintf(nodo, sizeof nodo, "/dev/bus/usb/001/%03d", numero_);
  nodo_ = nodo;
  GError* error = nullptr;
  if (handler_) g_object_unref(handler_);  // the test bed keeps the old node's own
  handler_ = umockdev_ioctl_base_new();
  // A number used again once the numbers wrapped: its old node's handler goes first.
  if (!nodos_.insert(nodo_).second) umockdev_testbed_detach_ioctl(testbed_, nodo_.c_str(), nullptr);
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Emulador::alIoctl), this);
  if (!umockdev_testbed_attach_ioctl(testbed_, nodo_.c_str(), handler_, &error)) {
    std::fprintf(stderr, "rq-medidor-emulado: no se pudo atender el dispositivo: %s\n", error->message);
    g_error_free(error);
    return;
  }
  const std::string descripcion = describir(numero_, o_.maxPaquete, o_.bulk);
  if (!umockdev_testbed_add_from_string(testbed_, descripcion.c_str(), &error)) {
    std::fprintf(stderr, "rq-medidor-emulado: no se pudo crear el dispositivo: %s\n", error->message);
    g_error_free(error);
    return;
  }
  if (o_.fallaAlAbrir == herramientas::FallaAlAbrir::permiso) {
    // The node without any permission: opening it fails with EACCES, as for a user without the
    // udev rule (the command runs without the capabilities that would let root past it). The
    // node only exists once announced, so a host already running could open it in between; the
    // scenarios with this fault plug the meter in before the command starts.
    gchar* raiz = umockdev_testbed_get_root_dir(testbed_);  // ours to free
    const std::string ruta = std::string(raiz) + nodo_;
    g_free(raiz);
    if (chmod(ruta.c_str(), 0) != 0) std::perror("rq-medidor-emulado: chmod");
  }
  conectado_ = true;
  pedidosSerie_ = 0;
  salida_.clear();
  if (o_.basura) {
    salida_.push_back(rq::protocolo::paquete(std::vector<std::uint8_t>{'V', 'I', 'E', 'J', 'O'}));
    salida_.push_back(rq::protocolo::paquete(rq::protocolo::marcaFinal));
  }
  anotar("conexion " + std::to_string(numero_));
  if (o_.desenchufarTras) {
    despues(*o_.desenchufarTras, [this, vez = enchufadas_] {
      if (enchufadas_ == vez) desconectar();  // still the same attachment
      return false;
    });
  }
}

void Emulador::desconectar() {
  std::lock_guard lock(mutex_);
  if (!conectado_) return;
  conectado_ = false;
  ++generacion_;
  for (Urb& u : pendientes_) terminar(u, -ESHUTDOWN, 0);
  pendientes_.clear();
  for (Urb& u : retenidos_) terminar(u, -ESHUTDOWN, 0);
  retenidos_.clear();
  salida_.clear();
  umockdev_testbed_uevent(testbed_, rutaSysfs, "remove");
  umockdev_testbed_remove_device(testbed_, rutaSysfs);
  anotar("desconexion");
  if (o_.reenchufarTras) {
    despues(*o_.reenchufarTras, [this, vez = enchufadas_] {
      if (enchufadas_ == vez) conectar();  // not plugged in again meanwhile
      return false;
    });
  }
}

// Only the main loop plugs and unplugs, so the state read here is still the state when acting on it.
void Emulador::alternar() {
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

void Emulador::alComando(const std::vector<std::uint8_t>& datos) {
  const auto comando = rq::protocolo::comandoDe(datos);
  if (!comando || o_.mudo) return;
  ++generacion_;  // a new command ends any stream under way
  if (*comando == rq::protocolo::comandoSerie) {
    if (pedidosSerie_++ < o_.fallos) return;
    std::vector<std::uint8_t> s(o_.serie.begin(), o_.serie.end());
    s.push_back(rq::protocolo::cierreSerie);
    salida_.push_back(rq::protocolo::paquete(s));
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

void Emulador::chorro(unsigned long generacion) {
  despues(0.1, [this, generacion] {
    std::lock_guard lock(mutex_);
    if (!conectado_ || generacion_ != generacion) return false;
    salida_.push_back(rq::protocolo::paquete(std::vector<std::uint8_t>{0x11, 0x22}));
    emparejar();
    return true;
  });
}

void Emulador::emparejar() {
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
    despues(0.01, [this] {
      desconectar();
      return false;
    });
  }
}

}  // namespace rq::emulado
