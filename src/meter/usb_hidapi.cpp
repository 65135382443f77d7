#include <hidapi.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "meter/detalle/cambios_bus.h"
#include "meter/detalle/hid.h"
#include "meter/protocolo.h"
#include "meter/usb_hid.h"
#include "platform/cola.h"
#include "platform/error.h"
#include "platform/exclusion.h"
#include "platform/senal.h"

namespace rq::usb {

namespace {

// Statuses handed to read completions, non-zero as libusb's are (0xE0000000 plus libusb's
// transfer status of the same meaning).
constexpr std::uint32_t estadoFallo = 0xE0000001;     // LIBUSB_TRANSFER_ERROR
constexpr std::uint32_t estadoCancelada = 0xE0000003;  // LIBUSB_TRANSFER_CANCELLED

// Where the system does not show the endpoints' sizes (see usb_hid.h).
constexpr std::uint16_t entradaSinDatos = 64;

// hidapi's text for its last error, narrowed to ASCII; empty where it has none to give (its
// libusb backend answers every call with the same placeholder).
std::string textoHid(const wchar_t* w) {
  std::string s;
  for (; w && *w; ++w) s.push_back(*w > 0 && *w < 0x80 ? static_cast<char>(*w) : '?');
  if (s == "Success" || s.starts_with("hid_error is not implemented")) return {};
  return s;
}

// hidapi's process-wide state: initialised for the first bus, freed once nothing uses it.
class Biblioteca {
 public:
  static std::shared_ptr<Biblioteca> tomar() {
    std::lock_guard cerrojo(mutex());
    if (auto viva = viva_().lock()) return viva;
    if (hid_init() != 0) return nullptr;
    std::shared_ptr<Biblioteca> b(new Biblioteca, [](Biblioteca* p) {
      std::lock_guard c(mutex());
      hid_exit();
      delete p;
    });
    viva_() = b;
    return b;
  }

 private:
  Biblioteca() = default;
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::weak_ptr<Biblioteca>& viva_() {
    static std::weak_ptr<Biblioteca> v;
    return v;
  }
};

// One send handed to the device's thread.
struct Envio {
  Buffer reporte;  // report ID 0, then the packet
  Senal hecho;     // raised by the thread once hidapi has returned
  int resultado = -1;
  std::string error;
};

// An open device as its users and its thread see it. The thread runs every hidapi call on the
// device after the open, the close included.
struct Estado {
  Estado(std::shared_ptr<Biblioteca> b, hid_device* d) : biblioteca(std::move(b)), dev(d) {}
  const std::shared_ptr<Biblioteca> biblioteca;  // hid_exit waits for the thread's last call
  hid_device* const dev;
  Exclusion mutex;
  std::condition_variable cambio;
  // The one read: handed over, being completed, asked to stop.
  bool leyendo RQ_GUARDADO_POR(mutex) = false;
  bool completando RQ_GUARDADO_POR(mutex) = false;
  bool cancelar RQ_GUARDADO_POR(mutex) = false;
  std::shared_ptr<Buffer> buffer RQ_GUARDADO_POR(mutex);
  FinLectura fin RQ_GUARDADO_POR(mutex);
  // The send waiting for the thread, and whether the thread is inside hid_write.
  std::shared_ptr<Envio> envio RQ_GUARDADO_POR(mutex);
  bool enviando RQ_GUARDADO_POR(mutex) = false;
  bool terminar RQ_GUARDADO_POR(mutex) = false;  // close once idle
  Senal cerrado;                                  // raised after hid_close
};

// Runs the read handed over until a report comes, hidapi fails or the read is cancelled, and
// completes it.
void leerUno(Estado& e, const std::shared_ptr<Buffer>& buffer) RQ_EXCLUYE(e.mutex) {
  constexpr int porcion = static_cast<int>(porcionLectura * 1000);
  int n = 0;
  for (;;) {
    // hidapi's own queue keeps the reports that come between two slices.
    n = hid_read_timeout(e.dev, buffer->data(), buffer->size(), porcion);
    if (n != 0) break;
    Cerrojo cerrojo(e.mutex);
    if (e.cancelar) break;
  }
  FinLectura fin;
  {
    Cerrojo cerrojo(e.mutex);
    fin = std::move(e.fin);
    e.buffer.reset();
    e.completando = true;
  }
  if (n > 0) {
    fin(0, static_cast<std::size_t>(n));
  } else {
    fin(n < 0 ? estadoFallo : estadoCancelada, 0);
  }
  Cerrojo cerrojo(e.mutex);
  e.leyendo = false;
  e.completando = false;
  e.cancelar = false;
  e.cambio.notify_all();
}

void enviarUno(Estado& e, Envio& envio) RQ_EXCLUYE(e.mutex) {
  const int r = hid_write(e.dev, envio.reporte.data(), envio.reporte.size());
  std::string error = r < 0 ? textoHid(hid_error(e.dev)) : std::string();
  Cerrojo cerrojo(e.mutex);
  e.enviando = false;
  envio.resultado = r;
  envio.error = std::move(error);
  envio.hecho.levantar();
  e.cambio.notify_all();
}

void trabajar(std::shared_ptr<Estado> e) {
  for (;;) {
    std::shared_ptr<Envio> envio;
    std::shared_ptr<Buffer> buffer;
    {
      Cerrojo cerrojo(e->mutex);
      cerrojo.esperar(e->cambio, [&]() RQ_REQUIERE(e->mutex) {
        return e->envio != nullptr || (e->leyendo && !e->completando) || e->terminar;
      });
      if (e->envio) {
        envio = std::move(e->envio);
        e->enviando = true;
      } else if (e->leyendo) {
        buffer = e->buffer;
      } else {
        break;
      }
    }
    if (envio) {
      enviarUno(*e, *envio);
    } else {
      leerUno(*e, buffer);
    }
  }
  hid_close(e->dev);
  e->cerrado.levantar();
}

// The open device: its state and its thread. Closing asks the thread to close the device once
// idle; a send still inside hidapi is waited for esperaCancelacionHid at most, and past that the
// thread closes the device by itself when hidapi returns.
class Abierta {
 public:
  Abierta(std::shared_ptr<Biblioteca> b, hid_device* dev, hid::Datos datos, Reloj& reloj)
      : e_(std::make_shared<Estado>(std::move(b), dev)), datos_(std::move(datos)), reloj_(reloj) {
    hilo_ = hiloNombrado("usb-hid", [e = e_] { trabajar(e); });
  }
  Abierta(const Abierta&) = delete;
  Abierta& operator=(const Abierta&) = delete;
  ~Abierta() {
    bool enviando = false;
    {
      Cerrojo cerrojo(e_->mutex);
      e_->terminar = true;
      e_->cancelar = true;
      enviando = e_->enviando;
      e_->cambio.notify_all();
    }
    if (enviando && !reloj_.esperar(e_->cerrado, esperaCancelacionHid)) {
      hilo_.detach();
      return;
    }
    hilo_.join();
  }

  static constexpr double esperaCancelacionHid = 1.0;

  Estado& estado() { return *e_; }
  const hid::Datos& datos() const { return datos_; }
  Reloj& reloj() { return reloj_; }

 private:
  std::shared_ptr<Estado> e_;
  hid::Datos datos_;
  Reloj& reloj_;
  std::thread hilo_;
};

class TuboHid final : public Tubo {
 public:
  TuboHid(std::shared_ptr<Abierta> a, bool entrada) : a_(std::move(a)), entrada_(entrada) {}
  ~TuboHid() override { abortar(); }

  std::uint16_t maxPaquete() const override {
    const hid::Maximos& m = a_->datos().maximos;
    if (entrada_) return m.entrada != 0 ? m.entrada : entradaSinDatos;
    return m.salida;
  }

  void enviar(const Buffer& datos) override {
    Estado& e = a_->estado();
    auto envio = std::make_shared<Envio>();
    envio->reporte.reserve(datos.size() + 1);
    envio->reporte.push_back(0x00);  // report ID 0: the meter numbers no reports
    envio->reporte.insert(envio->reporte.end(), datos.begin(), datos.end());
    {
      Cerrojo cerrojo(e.mutex);
      if (e.enviando || e.envio)
        throw Error("usb", hid::codigoTiempo, "el dispositivo HID todavía no terminó el envío anterior");
      e.envio = envio;
      e.cambio.notify_all();
    }
    if (!a_->reloj().esperar(envio->hecho, esperaMaximaEnvio + margenEnvioHid))
      throw Error("usb", hid::codigoTiempo, "el dispositivo HID no terminó el envío a tiempo");
    if (envio->resultado < 0) {
      throw Error("usb", hid::codigoES,
                  "falló el envío en el dispositivo HID" + (envio->error.empty() ? "" : ": " + envio->error));
    }
    if (static_cast<std::size_t>(envio->resultado) < envio->reporte.size())
      throw Error("usb", hid::codigoES, "el dispositivo HID no tomó el paquete entero");
  }

  void leer(std::shared_ptr<Buffer> buffer, FinLectura fin) override {
    Estado& e = a_->estado();
    Cerrojo cerrojo(e.mutex);
    // A read whose completion is running is done in a moment; a truly outstanding one is misuse.
    cerrojo.esperar(e.cambio, [&]() RQ_REQUIERE(e.mutex) { return !e.leyendo || !e.completando; });
    if (e.leyendo) throw Error("usb", codigoOcupado, "ya hay una lectura en curso en este tubo");
    if (e.enviando) throw Error("usb", codigoOcupado, "el dispositivo HID todavía no terminó un envío");
    e.buffer = std::move(buffer);
    e.fin = std::move(fin);
    e.cancelar = false;
    e.leyendo = true;
    e.cambio.notify_all();
  }

  void abortar() noexcept override {
    if (!entrada_) return;
    Estado& e = a_->estado();
    Cerrojo cerrojo(e.mutex);
    while (e.leyendo) {
      e.cancelar = true;
      e.cambio.notify_all();
      cerrojo.esperarHasta(e.cambio, std::chrono::steady_clock::now() + std::chrono::seconds(1),
                           [&]() RQ_REQUIERE(e.mutex) { return !e.leyendo; });
    }
  }

 private:
  std::shared_ptr<Abierta> a_;
  bool entrada_;
};

class InterfazHid final : public Interfaz {
 public:
  explicit InterfazHid(std::shared_ptr<Abierta> a) : a_(std::move(a)) {}

  // Pipes are reports: every IN address gives the input reports, every OUT one the output reports.
  std::unique_ptr<Tubo> tubo(std::uint8_t direccion) override {
    return std::make_unique<TuboHid>(a_, (direccion & 0x80) != 0);
  }

  std::shared_ptr<Buffer> buffer(std::size_t bytes) override { return std::make_shared<Buffer>(bytes, 0x00); }

 private:
  std::shared_ptr<Abierta> a_;
};

// One HID interface of a walk.
struct Entrada {
  std::string ruta;
  std::int64_t vendedor, producto, interfaz;
  hid::Datos datos;
  std::uint64_t numero = 0;
};

class ServicioHid final : public Servicio {
 public:
  ServicioHid(std::shared_ptr<Biblioteca> b, Entrada e, Reloj& reloj)
      : b_(std::move(b)), e_(std::move(e)), reloj_(reloj) {}

  Propiedad propiedad(std::string_view nombre) override {
    if (nombre == "idVendor") return e_.vendedor;
    if (nombre == "idProduct") return e_.producto;
    if (nombre == "bInterfaceNumber") return e_.interfaz;
    if (nombre == "bInterfaceClass") return claseHid;
    return {};
  }

  std::uint64_t idConexion() override { return e_.numero; }

  std::unique_ptr<Interfaz> abrir() override {
    hid_device* dev = hid_open_path(e_.ruta.c_str());
    if (!dev) {
      hid::Fallo f = hid::falloAlAbrir(e_.datos, textoHid(hid_error(nullptr)));
      if (f.codigo == codigoSinPermiso || f.codigo == codigoOcupado)
        throw ErrorApertura(f.codigo, std::move(f.texto), std::move(f.hechos));
      throw Error("usb", f.codigo, std::move(f.texto));
    }
    return std::make_unique<InterfazHid>(std::make_shared<Abierta>(b_, dev, e_.datos, reloj_));
  }

 private:
  std::shared_ptr<Biblioteca> b_;
  Entrada e_;
  Reloj& reloj_;
};

class EnumeracionHid final : public Enumeracion {
 public:
  EnumeracionHid(std::shared_ptr<Biblioteca> b, std::vector<Entrada> entradas, Reloj& reloj)
      : b_(std::move(b)), entradas_(std::move(entradas)), reloj_(reloj) {}

  std::unique_ptr<Servicio> siguiente() override {
    if (i_ >= entradas_.size()) return nullptr;
    return std::make_unique<ServicioHid>(b_, std::move(entradas_[i_++]), reloj_);
  }

 private:
  std::shared_ptr<Biblioteca> b_;
  std::vector<Entrada> entradas_;
  std::size_t i_ = 0;
  Reloj& reloj_;
};

class BusHid final : public Bus {
 public:
  explicit BusHid(Reloj& reloj) : b_(Biblioteca::tomar()), reloj_(reloj), cambios_(reloj) {}

  std::unique_ptr<Enumeracion> enumerar() override {
    if (!b_) return nullptr;
    // hidapi's walk (which opens the meter and reads its strings) only when the bus may have
    // changed; otherwise the last walk's interfaces stand. (The look first: it keeps its own
    // account of every walk.)
    if (!cambios_.andar() && ultimas_) return std::make_unique<EnumeracionHid>(b_, *ultimas_, reloj_);
    // No list is also what hidapi gives when nothing matches: the same answer as no meter.
    hid_device_info* lista = hid_enumerate(protocolo::idVendor, protocolo::idProducto);
    std::vector<Entrada> entradas;
    for (const hid_device_info* d = lista; d; d = d->next) {
      if (!d->path) continue;
      entradas.push_back({d->path, d->vendor_id, d->product_id, d->interface_number,
                          hid::datosDe(d->path, d->interface_number)});
    }
    hid_free_enumeration(lista);
    numerar(entradas);
    ultimas_ = entradas;
    return std::make_unique<EnumeracionHid>(b_, std::move(entradas), reloj_);
  }

 private:
  // An attachment keeps its number while the walks go on listing its key; a key that a walk no
  // longer lists is forgotten, so its next attachment gets a new number.
  void numerar(std::vector<Entrada>& entradas) {
    std::unordered_map<std::string, std::uint64_t> vigentes;
    for (Entrada& e : entradas) {
      auto it = numeros_.find(e.datos.clave);
      if (it != numeros_.end()) {
        e.numero = it->second;
      } else if (auto ya = vigentes.find(e.datos.clave); ya != vigentes.end()) {
        e.numero = ya->second;
      } else {
        e.numero = siguiente_++;
      }
      vigentes.emplace(e.datos.clave, e.numero);
    }
    numeros_ = std::move(vigentes);
  }

  std::shared_ptr<Biblioteca> b_;
  Reloj& reloj_;
  std::unordered_map<std::string, std::uint64_t> numeros_;
  std::uint64_t siguiente_ = primeraConexionHid;
  CambiosBus cambios_;
  std::optional<std::vector<Entrada>> ultimas_;  // the last walk's
};

}  // namespace

std::unique_ptr<Bus> busHid(Reloj& reloj) { return std::make_unique<BusHid>(reloj); }

}  // namespace rq::usb
