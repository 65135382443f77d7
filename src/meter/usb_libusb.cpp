#include "meter/usb_libusb.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "meter/detalle/cambios_bus.h"
#include "meter/detalle/hechos_linux.h"
#include "platform/cola.h"
#include "platform/descriptores.h"
#include "platform/error.h"
#include "platform/exclusion.h"
#include "platform/reloj.h"
#include "platform/senal.h"

namespace rq::usb {

namespace {

static_assert(codigoSinPermiso == LIBUSB_ERROR_ACCESS && codigoOcupado == LIBUSB_ERROR_BUSY,
              "the codes the program tells apart are libusb's own");

// A transport error with a Spanish text and libusb's own name for the code.
Error errorLibusb(int codigo, const std::string& que) {
  std::string texto;
  switch (codigo) {
    case LIBUSB_ERROR_ACCESS:
      texto = textoSinPermiso;
      break;
    case LIBUSB_ERROR_BUSY:
      texto = textoOcupado;
      break;
    case LIBUSB_ERROR_NO_DEVICE:
      texto = "el dispositivo USB ya no está conectado";
      break;
    case LIBUSB_ERROR_TIMEOUT:
      texto = "el dispositivo USB no respondió a tiempo";
      break;
    case LIBUSB_ERROR_NO_MEM:
      texto = "no hay memoria para la transferencia USB";
      break;
    default:
      texto = "falló " + que + " en el dispositivo USB";
      break;
  }
  return Error("usb", codigo, texto + ": " + libusb_error_name(codigo));
}

// Statuses handed to read completions: 0 for success, otherwise 0xE0000000 plus libusb's
// transfer status, so that every failure is non-zero.
std::uint32_t estadoDe(libusb_transfer_status s) {
  return s == LIBUSB_TRANSFER_COMPLETED ? 0u : 0xE0000000u | static_cast<std::uint32_t>(s);
}

// A libusb session (libusb_init's context) and its event thread.
class SesionLibusb {
 public:
  explicit SesionLibusb(Reloj& r) : reloj(r) {
    error_ = libusb_init(&ctx_);
    if (error_ != 0) {
      ctx_ = nullptr;
      return;
    }
    hilo_ = hiloNombrado("usb-eventos", [this] { correr(); });
  }
  ~SesionLibusb() {
    if (!ctx_) return;
    fin_ = true;
    libusb_interrupt_event_handler(ctx_);
    hilo_.join();
    libusb_exit(ctx_);
  }
  SesionLibusb(const SesionLibusb&) = delete;
  SesionLibusb& operator=(const SesionLibusb&) = delete;

  libusb_context* ctx() const { return ctx_; }
  Reloj& reloj;  // what the bounded waits of a send run on

 private:
  void correr() {
    // Idle, the thread sleeps: libusb wakes it for completions and for its own transfer
    // time-outs, and the destructor's interrupt ends the wait at once.
    while (!fin_) {
      timeval tv{60, 0};
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
  }

  libusb_context* ctx_ = nullptr;
  int error_ = 0;
  std::atomic<bool> fin_{false};
  std::thread hilo_;
};

using SesionLibusbPtr = std::shared_ptr<SesionLibusb>;

struct Endpoint {
  std::uint8_t direccion;
  std::uint16_t maxPaquete;
  std::uint8_t tipo;  // LIBUSB_TRANSFER_TYPE_BULK or _INTERRUPT, from bmAttributes
};

// The configuration descriptor that enumeration and opening look at: index 0 when the device has
// only one configuration (no I/O), the active one otherwise.
libusb_config_descriptor* configuracion(libusb_device* dev, const libusb_device_descriptor& dd) {
  libusb_config_descriptor* config = nullptr;
  if (dd.bNumConfigurations > 1 && libusb_get_active_config_descriptor(dev, &config) == 0) return config;
  if (libusb_get_config_descriptor(dev, 0, &config) == 0) return config;
  return nullptr;
}

std::vector<Endpoint> endpointsDe(libusb_device* dev, int numeroInterfaz) {
  std::vector<Endpoint> r;
  libusb_device_descriptor dd{};
  if (libusb_get_device_descriptor(dev, &dd) != 0) return r;
  libusb_config_descriptor* config = configuracion(dev, dd);
  if (!config) return r;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& itf = config->interface[i];
    if (itf.num_altsetting < 1 || itf.altsetting[0].bInterfaceNumber != numeroInterfaz) continue;
    const libusb_interface_descriptor& alt = itf.altsetting[0];
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& ep = alt.endpoint[e];
      const auto tipo = static_cast<std::uint8_t>(ep.bmAttributes & 0x03);
      r.push_back({ep.bEndpointAddress, ep.wMaxPacketSize,
                   tipo == LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT ? std::uint8_t{LIBUSB_TRANSFER_TYPE_INTERRUPT}
                                                                  : std::uint8_t{LIBUSB_TRANSFER_TYPE_BULK}});
    }
    break;
  }
  libusb_free_config_descriptor(config);
  return r;
}

// One send in flight, as its callback and the sender see it.
struct PendienteEnvio {
  Buffer datos;  // libusb wants a mutable buffer; the transfer reads it until its callback
  Senal hecho;   // raised by the callback
  libusb_transfer_status estado = LIBUSB_TRANSFER_ERROR;  // written by the callback before `hecho`
};

// An open device with its claimed interface, shared by the interface and its pipes, so that it
// closes only after the last of them is gone.
struct Manija {
  Manija(SesionLibusbPtr c, libusb_device_handle* manija, int numero)
      : contexto(std::move(c)), h(manija), interfaz(numero) {}
  Manija(const Manija&) = delete;
  Manija& operator=(const Manija&) = delete;
  SesionLibusbPtr contexto;
  libusb_device_handle* h;
  int interfaz;
  // Sends the device never gave back, not even once cancelled: libusb may still call back for
  // them until the handle is closed, so their transfer and state live until then. Touched only
  // by the thread that uses the pipes.
  std::vector<std::pair<libusb_transfer*, std::shared_ptr<PendienteEnvio>>> abandonados;
  ~Manija() {
    // One more bounded wait for each: one that ends now (the device was unplugged, say) takes
    // libusb's own bookkeeping of it along; one still out when the handle closes leaves that
    // behind inside libusb.
    for (auto& [t, p] : abandonados) contexto->reloj.esperar(p->hecho, esperaCancelacionEnvio);
    libusb_release_interface(h, interfaz);
    libusb_close(h);  // from here on libusb calls back for none of this handle's transfers
    for (auto& [t, p] : abandonados) libusb_free_transfer(t);
  }
};

// The one outstanding transfer of a pipe, as the completion and the waiting thread see it.
struct EstadoTubo {
  Exclusion mutex;
  std::condition_variable cambio;
  libusb_transfer* enCurso RQ_GUARDADO_POR(mutex) = nullptr;
  bool terminando RQ_GUARDADO_POR(mutex) = false;  // its callback has started
};

// What a read's callback needs; owned by the transfer until its callback has run.
struct PendienteLectura {
  std::shared_ptr<Buffer> buffer;  // the transport writes here until the callback
  FinLectura fin;
  std::shared_ptr<EstadoTubo> estado;
};

void LIBUSB_CALL alTerminarLectura(libusb_transfer* t) {
  auto* p = static_cast<PendienteLectura*>(t->user_data);
  const std::uint32_t estado = estadoDe(t->status);
  const std::size_t bytes = t->actual_length > 0 ? static_cast<std::size_t>(t->actual_length) : 0;
  {
    Cerrojo cerrojo(p->estado->mutex);
    p->estado->terminando = true;
  }
  libusb_free_transfer(t);
  p->fin(estado, bytes);
  {
    Cerrojo cerrojo(p->estado->mutex);
    p->estado->enCurso = nullptr;
    p->estado->terminando = false;
  }
  p->estado->cambio.notify_all();
  delete p;
}

void LIBUSB_CALL alTerminarEnvio(libusb_transfer* t) {
  auto* p = static_cast<PendienteEnvio*>(t->user_data);
  p->estado = t->status;
  p->hecho.levantar();  // the sender may free `p` as soon as it sees this
}

class TuboLibusb final : public Tubo {
 public:
  TuboLibusb(std::shared_ptr<Manija> m, Endpoint ep) : m_(std::move(m)), ep_(ep) {}
  ~TuboLibusb() override { abortar(); }

  std::uint16_t maxPaquete() const override { return ep_.maxPaquete; }

  void enviar(const Buffer& datos) override {
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t) throw errorLibusb(LIBUSB_ERROR_NO_MEM, "el envío");
    auto p = std::make_shared<PendienteEnvio>();
    p->datos = datos;
    constexpr unsigned int espera = static_cast<unsigned int>(esperaMaximaEnvio * 1000);
    libusb_fill_bulk_transfer(t, m_->h, ep_.direccion, p->datos.data(), static_cast<int>(p->datos.size()),
                              alTerminarEnvio, p.get(), espera);
    t->type = ep_.tipo;
    const int r = libusb_submit_transfer(t);
    if (r != 0) {
      libusb_free_transfer(t);
      throw errorLibusb(r, "el envío");
    }
    // libusb ends the transfer itself after esperaMaximaEnvio; if even that does not come, cancel
    // it and wait a little more. A transfer that not even the cancel gives back is left to the
    // handle, which frees it once closed, and the send fails: it never waits longer than this.
    Reloj& reloj = m_->contexto->reloj;
    if (!reloj.esperar(p->hecho, esperaMaximaEnvio + margenEnvio)) {
      libusb_cancel_transfer(t);
      if (!reloj.esperar(p->hecho, esperaCancelacionEnvio)) {
        m_->abandonados.emplace_back(t, std::move(p));
        throw Error("usb", LIBUSB_ERROR_TIMEOUT,
                    "el dispositivo USB no terminó el envío ni al cancelarlo (" +
                        std::string(libusb_error_name(LIBUSB_ERROR_TIMEOUT)) + ")");
      }
    }
    const libusb_transfer_status estado = p->estado;
    const int enviados = t->actual_length;
    const std::size_t tamano = p->datos.size();
    libusb_free_transfer(t);
    switch (estado) {
      case LIBUSB_TRANSFER_COMPLETED:
        if (enviados != static_cast<int>(tamano))
          throw Error("usb", LIBUSB_ERROR_IO, "el dispositivo USB no tomó el paquete entero");
        return;
      case LIBUSB_TRANSFER_TIMED_OUT:
      case LIBUSB_TRANSFER_CANCELLED:
        throw errorLibusb(LIBUSB_ERROR_TIMEOUT, "el envío");
      case LIBUSB_TRANSFER_NO_DEVICE:
        throw errorLibusb(LIBUSB_ERROR_NO_DEVICE, "el envío");
      case LIBUSB_TRANSFER_STALL:
        throw errorLibusb(LIBUSB_ERROR_PIPE, "el envío");
      default:
        throw errorLibusb(LIBUSB_ERROR_IO, "el envío");
    }
  }

  void leer(std::shared_ptr<Buffer> buffer, FinLectura fin) override {
    Cerrojo cerrojo(estado_->mutex);
    // A read whose callback is finishing is done in a moment; a truly outstanding one is misuse.
    cerrojo.esperar(estado_->cambio,
                    [&]() RQ_REQUIERE(estado_->mutex) { return !estado_->enCurso || !estado_->terminando; });
    if (estado_->enCurso) throw Error("usb", LIBUSB_ERROR_BUSY, "ya hay una lectura en curso en este tubo");
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t) throw errorLibusb(LIBUSB_ERROR_NO_MEM, "la lectura");
    auto* p = new PendienteLectura{std::move(buffer), std::move(fin), estado_};
    libusb_fill_bulk_transfer(t, m_->h, ep_.direccion, p->buffer->data(), static_cast<int>(p->buffer->size()),
                              alTerminarLectura, p, 0);
    t->type = ep_.tipo;
    // The callback takes this pipe's lock first, so it cannot run before enCurso is set.
    const int r = libusb_submit_transfer(t);
    if (r != 0) {
      libusb_free_transfer(t);
      delete p;
      throw errorLibusb(r, "la lectura");
    }
    estado_->enCurso = t;
  }

  void abortar() noexcept override {
    Cerrojo cerrojo(estado_->mutex);
    while (estado_->enCurso) {
      // The transfer is freed only by its callback, which needs this lock: the pointer is valid.
      if (!estado_->terminando) libusb_cancel_transfer(estado_->enCurso);
      cerrojo.esperarHasta(estado_->cambio, std::chrono::steady_clock::now() + std::chrono::seconds(1),
                           [&]() RQ_REQUIERE(estado_->mutex) { return !estado_->enCurso; });
    }
  }

 private:
  std::shared_ptr<Manija> m_;
  Endpoint ep_;
  std::shared_ptr<EstadoTubo> estado_ = std::make_shared<EstadoTubo>();
};

class InterfazLibusb final : public Interfaz {
 public:
  InterfazLibusb(std::shared_ptr<Manija> m, std::vector<Endpoint> endpoints)
      : m_(std::move(m)), endpoints_(std::move(endpoints)) {}

  std::unique_ptr<Tubo> tubo(std::uint8_t direccion) override {
    for (const Endpoint& ep : endpoints_)
      if (ep.direccion == direccion) return std::make_unique<TuboLibusb>(m_, ep);
    return nullptr;
  }

  std::shared_ptr<Buffer> buffer(std::size_t bytes) override {
    if (bytes > static_cast<std::size_t>(INT32_MAX)) throw errorLibusb(LIBUSB_ERROR_INVALID_PARAM, "el buffer");
    return std::make_shared<Buffer>(bytes, 0x00);
  }

 private:
  std::shared_ptr<Manija> m_;
  std::vector<Endpoint> endpoints_;
};

class ServicioLibusb final : public Servicio {
 public:
  ServicioLibusb(SesionLibusbPtr c, libusb_device* dev, const libusb_device_descriptor& dd, int interfaz,
                 int clase, std::uint64_t conexion)
      : c_(std::move(c)), dev_(libusb_ref_device(dev)), dd_(dd), interfaz_(interfaz), clase_(clase),
        conexion_(conexion) {}
  ~ServicioLibusb() override { libusb_unref_device(dev_); }

  Propiedad propiedad(std::string_view nombre) override {
    if (nombre == "idVendor") return std::int64_t{dd_.idVendor};
    if (nombre == "idProduct") return std::int64_t{dd_.idProduct};
    if (nombre == "bInterfaceNumber") return std::int64_t{interfaz_};
    if (nombre == "bInterfaceClass") return std::int64_t{clase_};  // what picks the transport
    return {};
  }

  std::uint64_t idConexion() override { return conexion_; }

  std::unique_ptr<Interfaz> abrir() override {
    libusb_device_handle* h = nullptr;
    int r = libusb_open(dev_, &h);
    if (r != 0) fallarApertura(r);
    libusb_set_auto_detach_kernel_driver(h, 1);  // not supported everywhere; claiming tells
    r = libusb_claim_interface(h, interfaz_);
    if (r != 0) {
      libusb_close(h);  // before looking for who holds the device: not this process
      fallarApertura(r);
    }
    auto m = std::make_shared<Manija>(c_, h, interfaz_);
    return std::make_unique<InterfazLibusb>(std::move(m), endpointsDe(dev_, interfaz_));
  }

 private:
  // A failed open; no permission and a busy device carry what the system tells about why, in the
  // error and in its text.
  [[noreturn]] void fallarApertura(int codigo) const {
    if (codigo != LIBUSB_ERROR_ACCESS && codigo != LIBUSB_ERROR_BUSY) throw errorLibusb(codigo, "la apertura");
    HechosApertura hechos = hechos::hechosDe(
        codigo, hechos::nodoUsbfs(libusb_get_bus_number(dev_), libusb_get_device_address(dev_)));
    const std::string dichos = describir(hechos);
    std::string texto = codigo == LIBUSB_ERROR_ACCESS ? textoSinPermiso : textoOcupado;
    if (!dichos.empty()) texto += " (" + dichos + ")";
    throw ErrorApertura(codigo, texto + ": " + libusb_error_name(codigo), std::move(hechos));
  }

  SesionLibusbPtr c_;
  libusb_device* dev_;
  libusb_device_descriptor dd_;
  int interfaz_;
  int clase_;
  std::uint64_t conexion_;
};

// Numbers every attachment the walks have shown. libusb makes a new device object for each
// arrival of a device, on every platform, and keeps it while the device stays; so an attachment
// is numbered the first time its object is seen, and the number is kept, with a reference on the
// object, until a walk no longer lists it. Bus number, port path and address alone could repeat:
// a re-plug into the same port may get the same address again (macOS does not promise a new one).
// Used from the thread that walks the bus.
class Conexiones {
 public:
  Conexiones() = default;
  Conexiones(const Conexiones&) = delete;
  Conexiones& operator=(const Conexiones&) = delete;
  ~Conexiones() {
    for (auto& [dev, numero] : numeros_) libusb_unref_device(dev);
  }

  // Forgets the attachments a new walk no longer lists and numbers the ones it lists first.
  void actualizar(libusb_device** lista, ssize_t n) {
    std::unordered_map<libusb_device*, std::uint64_t> vigentes;
    for (ssize_t i = 0; i < n; ++i) {
      auto it = numeros_.find(lista[i]);
      if (it != numeros_.end()) {
        vigentes.insert(*it);
        numeros_.erase(it);
      } else {
        const auto previo = anteriores_.find(lugar(lista[i]));
        vigentes.emplace(libusb_ref_device(lista[i]), previo != anteriores_.end() ? previo->second : siguiente_++);
      }
    }
    for (auto& [dev, numero] : numeros_) libusb_unref_device(dev);
    numeros_ = std::move(vigentes);
    anteriores_.clear();
  }

  // Before the session is renewed: its devices are let go, and an attachment the new session's
  // first walk finds at the same bus and address keeps its number (it was never unplugged, and
  // must not be read again as a new one).
  void renovar() {
    for (auto& [dev, numero] : numeros_) {
      anteriores_[lugar(dev)] = numero;
      libusb_unref_device(dev);
    }
    numeros_.clear();
  }

  // The number of an attachment of the last walk; never 0.
  std::uint64_t numero(libusb_device* dev) const { return numeros_.at(dev); }

 private:
  static std::uint32_t lugar(libusb_device* dev) {
    return std::uint32_t{libusb_get_bus_number(dev)} << 8 | libusb_get_device_address(dev);
  }

  std::unordered_map<libusb_device*, std::uint64_t> numeros_;
  std::unordered_map<std::uint32_t, std::uint64_t> anteriores_;  // by bus and address, across a renewal
  std::uint64_t siguiente_ = 1;
};

// What one walk of libusb's device list found: each device (a reference held on it) with its
// descriptor, the number and class of each of its interfaces, and its attachment number. Kept
// by the bus while the bus does not seem to change (meter/detalle/cambios_bus.h), and shared
// with the enumerations made from it. Destroyed before the session it came from.
struct Foto {
  struct Dispositivo {
    libusb_device* dev;
    libusb_device_descriptor dd;
    std::vector<std::pair<int, int>> interfaces;
    std::uint64_t numero;
  };
  std::vector<Dispositivo> dispositivos;

  Foto(const Conexiones& conexiones, libusb_device** lista, ssize_t n) {
    dispositivos.reserve(static_cast<std::size_t>(n));
    for (ssize_t i = 0; i < n; ++i) {
      Dispositivo d{libusb_ref_device(lista[i]), {}, {}, conexiones.numero(lista[i])};
      if (libusb_get_device_descriptor(d.dev, &d.dd) == 0) {
        if (libusb_config_descriptor* config = configuracion(d.dev, d.dd)) {
          for (int k = 0; k < config->bNumInterfaces; ++k)
            if (config->interface[k].num_altsetting > 0)
              d.interfaces.emplace_back(config->interface[k].altsetting[0].bInterfaceNumber,
                                        config->interface[k].altsetting[0].bInterfaceClass);
          libusb_free_config_descriptor(config);
        }
      }
      dispositivos.push_back(std::move(d));
    }
  }
  ~Foto() {
    for (const Dispositivo& d : dispositivos) libusb_unref_device(d.dev);
  }
  Foto(const Foto&) = delete;
  Foto& operator=(const Foto&) = delete;
};

class EnumeracionLibusb final : public Enumeracion {
 public:
  EnumeracionLibusb(SesionLibusbPtr c, std::shared_ptr<const Foto> foto) : c_(std::move(c)), foto_(std::move(foto)) {}

  std::unique_ptr<Servicio> siguiente() override {
    while (i_ < foto_->dispositivos.size()) {
      const Foto::Dispositivo& d = foto_->dispositivos[i_];
      if (j_ < d.interfaces.size()) {
        const auto [numero, clase] = d.interfaces[j_++];
        return std::make_unique<ServicioLibusb>(c_, d.dev, d.dd, numero, clase, d.numero);
      }
      ++i_;
      j_ = 0;
    }
    return nullptr;
  }

 private:
  SesionLibusbPtr c_;                  // declared first: the photo's references go before the session
  std::shared_ptr<const Foto> foto_;  // taken now: a walk may outlive its bus
  std::size_t i_ = 0;
  std::size_t j_ = 0;
};

class BusLibusb final : public Bus {
 public:
  explicit BusLibusb(Reloj& reloj) : c_(std::make_shared<SesionLibusb>(reloj)), cambios_(reloj) {}

  std::unique_ptr<Enumeracion> enumerar() override {
    renovarSiHaceFalta();
    if (!c_->ctx()) return nullptr;
    // libusb's list is asked for only when the bus may have changed; otherwise the last walk's
    // photo stands. (The look first: it keeps its own account of every walk.)
    if (cambios_.andar() || !foto_) {
      libusb_device** lista = nullptr;
      const ssize_t n = libusb_get_device_list(c_->ctx(), &lista);
      if (n < 0) return nullptr;
      conexiones_.actualizar(lista, n);
      foto_ = std::make_shared<const Foto>(conexiones_, lista, n);
      libusb_free_device_list(lista, 1);
    }
    return std::make_unique<EnumeracionLibusb>(c_, foto_);
  }

  // How long the process must have had its descriptors back before the session is renewed.
  static constexpr double calma = 2.0;

 private:
  // libusb learns of a device only from its arrival event, and drops one whose files it cannot
  // open then (its monitor thread, out of descriptors, cannot read the device's descriptors in
  // sysfs) without ever trying again: a meter plugged in while descriptors ran out would stay
  // unseen until it is plugged in again. Once the process has been out of descriptors and has
  // had them back for a while, a new session scans the bus afresh, provided no device of the
  // old one is in use (a download holds its session).
  void renovarSiHaceFalta() {
    const std::uint64_t veces = descriptores::vecesAgotados();
    const Monotono ahora = c_->reloj.monotono();
    if (veces != vistas_) {
      vistas_ = veces;
      cambio_ = ahora;
    }
    if (veces == renovadaCon_ && c_->ctx()) return;
    if (ahora - cambio_ < std::chrono::duration<double>(calma) || c_.use_count() > 1) return;
    renovadaCon_ = veces;
    cambio_ = ahora;  // a session that cannot be had is tried again after another pause
    Reloj& reloj = c_->reloj;
    foto_.reset();  // its references, before the session's end
    conexiones_.renovar();
    c_.reset();  // libusb_exit, once every device reference is dropped
    c_ = std::make_shared<SesionLibusb>(reloj);
  }

  SesionLibusbPtr c_;
  Conexiones conexiones_;  // after the context: its references are dropped before libusb_exit
  std::shared_ptr<const Foto> foto_;  // the last walk's; likewise
  CambiosBus cambios_;
  std::uint64_t vistas_ = descriptores::vecesAgotados();  // the count at the last walk
  std::uint64_t renovadaCon_ = vistas_;                   // the count the session was made with
  Monotono cambio_{};                                     // when the count last changed
};

}  // namespace

std::unique_ptr<Bus> busLibusb(Reloj& reloj) { return std::make_unique<BusLibusb>(reloj); }

}  // namespace rq::usb
