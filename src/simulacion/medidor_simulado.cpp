#include "simulacion/medidor_simulado.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include "platform/cola.h"
#include "platform/error.h"
#include "platform/exclusion.h"

namespace rq::simulado {

namespace {

constexpr int codigoDesconectado = 1;
constexpr int codigoEnUso = 2;
constexpr int codigoNoAbre = 3;
constexpr int codigoTubo = 4;
constexpr int codigoBuffer = 5;
constexpr int codigoEnvio = 6;
constexpr int codigoLectura = 7;
constexpr int codigoDireccion = 8;
constexpr int codigoTiempo = 9;

Error errorUsb(int codigo, std::string texto) { return Error("usb", codigo, std::move(texto)); }

Evento evento(Evento::Tipo tipo) {
  Evento e;
  e.tipo = tipo;
  return e;
}

Error desconectado() { return errorUsb(codigoDesconectado, "el dispositivo USB ya no está conectado"); }

}  // namespace

Paquete datos(const usb::Buffer& carga, double tras) {
  Paquete p;
  p.tras = tras;
  p.bytes = protocolo::paquete(carga);
  return p;
}

Paquete texto(const std::string& carga, double tras) { return datos(usb::Buffer(carga.begin(), carga.end()), tras); }

Paquete crudo(usb::Buffer bytes, double tras) {
  Paquete p;
  p.tras = tras;
  p.bytes = std::move(bytes);
  return p;
}

Paquete fallo(std::uint32_t estado, double tras) {
  Paquete p;
  p.tipo = Paquete::Tipo::fallo;
  p.tras = tras;
  p.estado = estado;
  return p;
}

Paquete desconexion(double tras) {
  Paquete p;
  p.tipo = Paquete::Tipo::desconexion;
  p.tras = tras;
  return p;
}

Respuesta silencio() { return {}; }

Respuesta enPaquetes(const usb::Buffer& carga, std::size_t porPaquete, double separacion) {
  Respuesta r;
  for (const auto trozo : protocolo::trozos(carga, porPaquete))
    r.paquetes.push_back(datos(usb::Buffer(trozo.begin(), trozo.end()), r.paquetes.empty() ? 0.0 : separacion));
  return r;
}

void sinPermisoAlAbrir(Descripcion& descripcion) {
  descripcion.errorAlAbrir = std::string(usb::textoSinPermiso) + ": LIBUSB_ERROR_ACCESS";
  descripcion.codigoAlAbrir = usb::codigoSinPermiso;
}

void ocupadoAlAbrir(Descripcion& descripcion) {
  descripcion.errorAlAbrir = std::string(usb::textoOcupado) + ": LIBUSB_ERROR_BUSY";
  descripcion.codigoAlAbrir = usb::codigoOcupado;
}

Respuesta respuestaSerie(const std::string& serie) {
  return Respuesta{}.con(texto(serie + static_cast<char>(protocolo::cierreSerie)));
}

Respuesta respuestaRegistros(const usb::Buffer& registros, std::size_t maxPaquete) {
  return enPaquetes(registros, protocolo::cargaPorPaquete(maxPaquete));
}

// ---- state -------------------------------------------------------------------------------------

struct LecturaEnCurso {
  std::shared_ptr<usb::Buffer> buffer;
  usb::FinLectura fin;
  std::uint8_t endpoint = 0;
  bool decidida = false;  // its completion has been handed to the worker
};

struct Pendiente {
  Paquete paquete;
  bool repeticion = false;
};

struct Futuro {
  std::uint64_t numero = 0;
  Pendiente pendiente;
};

struct EstadoDispositivo : std::enable_shared_from_this<EstadoDispositivo> {
  Descripcion descripcion;
  bool conectado = false;
  std::uint64_t id = 0;
  std::uint64_t generacion = 0;  // changes when the meter stops what it was sending
  int abiertas = 0;
  int aperturas = 0;
  int lecturasPropiedad = 0;
  std::map<std::uint8_t, std::function<Respuesta(int)>> guiones;
  std::map<std::uint8_t, int> veces;
  std::deque<Pendiente> listos;
  std::multimap<Monotono, Futuro> futuros;
  std::optional<Paquete> repetir;
  std::optional<LecturaEnCurso> lectura;
  Rechazos rechazos;
  int buffers = 0, envios = 0, lecturas = 0;  // within the current opening
  bool envioColgado = false;
  std::vector<Evento> eventos;
};

class Nucleo : public std::enable_shared_from_this<Nucleo> {
 public:
  explicit Nucleo(Reloj& reloj)
      : reloj_(reloj), virtual_(dynamic_cast<RelojVirtual*>(&reloj)), inicio_(reloj.monotono()) {}

  Reloj& reloj() { return reloj_; }

  // The bus's lock: it guards the fields below and every device's state (EstadoDispositivo),
  // which the analysis cannot name from here. Lock order: this lock may be held while the
  // clock's lock (programar, a busy token) or the worker queue's is taken, never the other way:
  // timers and worker tasks run without those and take this one themselves.
  Exclusion mutex;
  std::condition_variable cambio;
  std::vector<std::shared_ptr<EstadoDispositivo>> orden RQ_GUARDADO_POR(mutex);  // attachment order
  bool fallarEnumeracion RQ_GUARDADO_POR(mutex) = false;
  std::atomic<int> serviciosVivos{0};

  std::uint64_t nuevoId() { return 0x100000000ull + ++ultimoId_; }

  void anotar(EstadoDispositivo& d, Evento e) {
    e.t = segundosEntre(inicio_, reloj_.monotono());
    d.eventos.push_back(std::move(e));
  }

  void enchufar(const std::shared_ptr<EstadoDispositivo>& d) RQ_REQUIERE(mutex) {
    if (d->conectado) return;
    d->conectado = true;
    d->id = nuevoId();
    ++d->generacion;
    d->listos.clear();
    d->futuros.clear();
    d->repetir.reset();
    orden.erase(std::remove(orden.begin(), orden.end(), d), orden.end());
    orden.push_back(d);
  }

  void desenchufar(EstadoDispositivo& d) {
    if (!d.conectado) return;
    d.conectado = false;
    ++d.generacion;
    d.listos.clear();
    d.futuros.clear();
    d.repetir.reset();
    if (d.lectura && !d.lectura->decidida) completar(d, estadoDesconectado, 0);
  }

  // The meter stops sending what it had planned (the interface closed, or a new command).
  void detener(EstadoDispositivo& d) {
    ++d.generacion;
    d.futuros.clear();
    d.repetir.reset();
  }

  void programarRespuesta(const std::shared_ptr<EstadoDispositivo>& d, const Respuesta& r) {
    double t = 0.0;
    for (const Paquete& p : r.paquetes) {
      t += std::max(0.0, p.tras);
      programar(d, t, Pendiente{p, false});
    }
    if (r.repetir && d->conectado) {
      d->repetir = r.repetir;
      programar(d, t + std::max(0.0, r.repetir->tras), Pendiente{*r.repetir, true});
    }
  }

  // Makes `p` due `retraso` seconds from now; due at once when the delay is 0.
  void programar(const std::shared_ptr<EstadoDispositivo>& d, double retraso, Pendiente p) {
    if (!d->conectado) return;
    if (retraso <= 0.0) {
      llega(*d, std::move(p));
      return;
    }
    const std::uint64_t numero = ++ultimoFuturo_;
    d->futuros.emplace(reloj_.monotono() + duracionDe(retraso), Futuro{numero, std::move(p)});
    reloj_.programar(retraso, [w = weak_from_this(), wd = std::weak_ptr(d), numero, gen = d->generacion] {
      auto nucleo = w.lock();
      auto dispositivo = wd.lock();
      if (nucleo && dispositivo) nucleo->vence(*dispositivo, numero, gen);
    });
  }

  // Timer of the future step `numero`: it and everything due before it become ready.
  void vence(EstadoDispositivo& d, std::uint64_t numero, std::uint64_t generacion) {
    Cerrojo cerrojo(mutex);
    if (d.generacion != generacion) return;
    bool hallado = false;
    for (const auto& [cuando, futuro] : d.futuros) {
      if (futuro.numero == numero) {
        hallado = true;
        break;
      }
    }
    if (!hallado) return;
    while (!d.futuros.empty() && d.conectado) {
      auto nodo = d.futuros.extract(d.futuros.begin());
      const bool ultimo = nodo.mapped().numero == numero;
      llega(d, std::move(nodo.mapped().pendiente));
      if (ultimo) break;
    }
  }

  void llega(EstadoDispositivo& d, Pendiente p) {
    if (p.paquete.tipo == Paquete::Tipo::desconexion) {
      desenchufar(d);
      return;
    }
    d.listos.push_back(std::move(p));
    entregar(d);
  }

  // Completes the outstanding read with the first ready packet, if both exist.
  void entregar(EstadoDispositivo& d) {
    if (!d.lectura || d.lectura->decidida || d.listos.empty()) return;
    Pendiente p = std::move(d.listos.front());
    d.listos.pop_front();
    if (p.paquete.tipo == Paquete::Tipo::fallo) {
      completar(d, p.paquete.estado, 0);
      return;
    }
    usb::Buffer& destino = *d.lectura->buffer;
    const std::size_t n = std::min(p.paquete.bytes.size(), destino.size());
    std::copy_n(p.paquete.bytes.begin(), n, destino.begin());
    const std::uint32_t estado = p.paquete.bytes.size() > destino.size() ? estadoDesbordado : 0;
    if (p.repeticion && d.repetir) {
      // The next packet of the stream comes `tras` after this one was read.
      programar(d.shared_from_this(), std::max(0.0, d.repetir->tras), Pendiente{*d.repetir, true});
    }
    completar(d, estado, n);
  }

  // Hands the outstanding read's completion to the worker; the clock is kept from jumping until
  // it has run.
  void completar(EstadoDispositivo& d, std::uint32_t estado, std::size_t bytes) {
    d.lectura->decidida = true;
    std::shared_ptr<RelojVirtual::Ocupado> ocupado;
    if (virtual_) ocupado = std::make_shared<RelojVirtual::Ocupado>(*virtual_);
    usb::FinLectura fin = std::move(d.lectura->fin);
    EstadoDispositivo* dp = &d;
    auto sostener = d.shared_from_this();  // keeps the device's state alive until the completion has run
    trabajador_.async([this, dp, sostener, fin = std::move(fin), estado, bytes, ocupado]() mutable {
      fin(estado, bytes);
      fin = nullptr;
      {
        Cerrojo cerrojo(mutex);
        dp->lectura.reset();
      }
      cambio.notify_all();
    });
  }

 private:
  Reloj& reloj_;
  RelojVirtual* virtual_;
  const Monotono inicio_;
  std::uint64_t ultimoId_ = 0;
  std::uint64_t ultimoFuturo_ = 0;
  // Runs the completions of reads, one at a time, on a thread of its own. Last: it ends
  // (running what is left) before anything above goes.
  ColaSerial trabajador_{"medidor-sim", reloj_};
};

// ---- transport objects ---------------------------------------------------------------------------

namespace {

struct Apertura {
  std::shared_ptr<Nucleo> nucleo;
  std::shared_ptr<EstadoDispositivo> d;
  std::uint64_t id;   // the attachment that was opened
  bool abierta = true;

  // Throws when the meter of this opening is gone.
  void comprobar() const {
    if (!abierta || !d->conectado || d->id != id) throw desconectado();
  }
};

class TuboSimulado final : public usb::Tubo {
 public:
  TuboSimulado(std::shared_ptr<Apertura> a, std::uint8_t direccion, std::uint16_t maximo)
      : a_(std::move(a)), direccion_(direccion), maximo_(maximo) {}
  ~TuboSimulado() override { abortar(); }

  std::uint16_t maxPaquete() const override { return maximo_; }

  void enviar(const usb::Buffer& datos) override {
    Nucleo& n = *a_->nucleo;
    EstadoDispositivo& d = *a_->d;
    Cerrojo cerrojo(n.mutex);
    a_->comprobar();
    if (direccion_ & 0x80) throw errorUsb(codigoDireccion, "no se puede enviar por un tubo de entrada");
    const int indice = d.envios++;
    Evento e = evento(Evento::Tipo::envio);
    e.endpoint = direccion_;
    e.datos = datos;
    n.anotar(d, std::move(e));
    if (d.rechazos.envio == indice) throw errorUsb(codigoEnvio, "el dispositivo rechazó el envío");
    if (d.envioColgado) {
      cerrojo.soltar();
      n.reloj().dormir(usb::esperaMaximaEnvio);
      throw errorUsb(codigoTiempo, "el dispositivo no tomó el paquete a tiempo");
    }
    if (const auto comandoEnviado = protocolo::comandoDe(datos)) {
      const std::uint8_t comando = *comandoEnviado;
      const int vez = d.veces[comando]++;
      auto guion = d.guiones.find(comando);
      Respuesta r = guion != d.guiones.end() ? guion->second(vez) : silencio();
      n.detener(d);
      n.programarRespuesta(a_->d, r);
    }
  }

  void leer(std::shared_ptr<usb::Buffer> buffer, usb::FinLectura fin) override {
    Nucleo& n = *a_->nucleo;
    EstadoDispositivo& d = *a_->d;
    Cerrojo cerrojo(n.mutex);
    a_->comprobar();
    if (!(direccion_ & 0x80)) throw errorUsb(codigoDireccion, "no se puede leer de un tubo de salida");
    // The previous read may still be finishing on the worker; it is done in a moment.
    cerrojo.esperar(n.cambio, [&] { return !d.lectura || !d.lectura->decidida; });
    if (d.lectura) throw errorUsb(codigoLectura, "ya hay una lectura en curso");
    const int indice = d.lecturas++;
    Evento e = evento(Evento::Tipo::lectura);
    e.endpoint = direccion_;
    e.tam = buffer->size();
    n.anotar(d, std::move(e));
    if (d.rechazos.lectura == indice) throw errorUsb(codigoLectura, "el dispositivo rechazó la lectura");
    d.lectura = LecturaEnCurso{std::move(buffer), std::move(fin), direccion_, false};
    n.entregar(d);
  }

  void abortar() noexcept override {
    Nucleo& n = *a_->nucleo;
    EstadoDispositivo& d = *a_->d;
    Cerrojo cerrojo(n.mutex);
    if (!d.lectura || d.lectura->endpoint != direccion_) return;
    if (!d.lectura->decidida) {
      Evento e = evento(Evento::Tipo::aborto);
      e.endpoint = direccion_;
      n.anotar(d, std::move(e));
      n.completar(d, estadoAbortado, 0);
    }
    // Either way the completion runs on the worker; abortar returns once it has.
    cerrojo.esperar(n.cambio, [&] { return !d.lectura; });
  }

 private:
  std::shared_ptr<Apertura> a_;
  std::uint8_t direccion_;
  std::uint16_t maximo_;
};

class InterfazSimulada final : public usb::Interfaz {
 public:
  explicit InterfazSimulada(std::shared_ptr<Apertura> a) : a_(std::move(a)) {}
  ~InterfazSimulada() override {
    Nucleo& n = *a_->nucleo;
    EstadoDispositivo& d = *a_->d;
    Cerrojo cerrojo(n.mutex);
    const bool actual = d.conectado && d.id == a_->id;
    a_->abierta = false;
    --d.abiertas;
    n.anotar(d, evento(Evento::Tipo::cierre));
    if (actual) {
      n.detener(d);
      if (d.lectura && !d.lectura->decidida) n.completar(d, estadoAbortado, 0);
    }
  }

  std::unique_ptr<usb::Tubo> tubo(std::uint8_t direccion) override {
    Cerrojo cerrojo(a_->nucleo->mutex);
    a_->comprobar();
    const Descripcion& desc = a_->d->descripcion;
    if (desc.tubosConError.count(direccion)) throw errorUsb(codigoTubo, "no se pudo abrir el tubo");
    auto it = desc.endpoints.find(direccion);
    if (it == desc.endpoints.end()) return nullptr;
    return std::make_unique<TuboSimulado>(a_, direccion, it->second);
  }

  std::shared_ptr<usb::Buffer> buffer(std::size_t bytes) override {
    Cerrojo cerrojo(a_->nucleo->mutex);
    EstadoDispositivo& d = *a_->d;
    const int indice = d.buffers++;
    if (d.rechazos.buffer == indice) throw errorUsb(codigoBuffer, "no hay buffer de transferencia");
    return std::make_shared<usb::Buffer>(bytes, 0x00);
  }

 private:
  std::shared_ptr<Apertura> a_;
};

class ServicioSimulado final : public usb::Servicio {
 public:
  ServicioSimulado(std::shared_ptr<Nucleo> n, std::shared_ptr<EstadoDispositivo> d, std::size_t interfaz,
                   std::uint64_t id)
      : n_(std::move(n)), d_(std::move(d)), interfaz_(interfaz), id_(id) {
    ++n_->serviciosVivos;
  }
  ~ServicioSimulado() override { --n_->serviciosVivos; }

  usb::Propiedad propiedad(std::string_view nombre) override {
    Cerrojo cerrojo(n_->mutex);
    ++d_->lecturasPropiedad;
    const Descripcion& desc = d_->descripcion;
    if (nombre == "idVendor") return desc.idVendor;
    if (nombre == "idProduct") return desc.idProduct;
    if (nombre == "bInterfaceNumber") return desc.interfaces[interfaz_];
    return {};
  }

  std::uint64_t idConexion() override {
    Cerrojo cerrojo(n_->mutex);
    return d_->descripcion.sinIdConexion ? 0 : id_;
  }

  std::unique_ptr<usb::Interfaz> abrir() override {
    Cerrojo cerrojo(n_->mutex);
    EstadoDispositivo& d = *d_;
    if (!d.conectado || d.id != id_) throw desconectado();
    if (!d.descripcion.errorAlAbrir.empty()) {
      n_->anotar(d, evento(Evento::Tipo::aperturaFallida));
      const int codigo = d.descripcion.codigoAlAbrir != 0 ? d.descripcion.codigoAlAbrir : codigoNoAbre;
      throw errorUsb(codigo, d.descripcion.errorAlAbrir);
    }
    if (d.abiertas > 0) {
      n_->anotar(d, evento(Evento::Tipo::aperturaFallida));
      throw errorUsb(codigoEnUso, "otro programa está usando el dispositivo");
    }
    ++d.abiertas;
    ++d.aperturas;
    d.buffers = d.envios = d.lecturas = 0;
    n_->anotar(d, evento(Evento::Tipo::apertura));
    return std::make_unique<InterfazSimulada>(std::make_shared<Apertura>(Apertura{n_, d_, id_, true}));
  }

 private:
  std::shared_ptr<Nucleo> n_;
  std::shared_ptr<EstadoDispositivo> d_;
  std::size_t interfaz_;
  std::uint64_t id_;
};

struct Entrada {
  std::shared_ptr<EstadoDispositivo> d;
  std::size_t interfaz;
  std::uint64_t id;
};

class EnumeracionSimulada final : public usb::Enumeracion {
 public:
  EnumeracionSimulada(std::shared_ptr<Nucleo> n, std::vector<Entrada> entradas)
      : n_(std::move(n)), entradas_(std::move(entradas)) {}

  std::unique_ptr<usb::Servicio> siguiente() override {
    if (i_ >= entradas_.size()) return nullptr;
    const Entrada& e = entradas_[i_++];
    return std::make_unique<ServicioSimulado>(n_, e.d, e.interfaz, e.id);
  }

 private:
  std::shared_ptr<Nucleo> n_;
  std::vector<Entrada> entradas_;
  std::size_t i_ = 0;
};

}  // namespace

// ---- Dispositivo -------------------------------------------------------------------------------

Dispositivo::Dispositivo(std::shared_ptr<Nucleo> nucleo, std::shared_ptr<EstadoDispositivo> estado)
    : nucleo_(std::move(nucleo)), estado_(std::move(estado)) {}

void Dispositivo::responder(std::uint8_t comando, Respuesta respuesta) {
  responder(comando, [respuesta = std::move(respuesta)](int) { return respuesta; });
}

void Dispositivo::responder(std::uint8_t comando, std::function<Respuesta(int)> guion) {
  Cerrojo cerrojo(nucleo_->mutex);
  estado_->guiones[comando] = std::move(guion);
}

void Dispositivo::comoMedidor(const std::string& serie, const usb::Buffer& registros) {
  std::size_t maximo = 0;
  {
    Cerrojo cerrojo(nucleo_->mutex);
    for (std::uint8_t direccion : protocolo::direccionesEntrada) {
      auto it = estado_->descripcion.endpoints.find(direccion);
      if (it != estado_->descripcion.endpoints.end()) {
        maximo = it->second;
        break;
      }
    }
  }
  responder(protocolo::comandoSerie, respuestaSerie(serie));
  responder(protocolo::comandoRegistros, respuestaRegistros(registros, maximo));
}

void Dispositivo::encolar(Respuesta respuesta) {
  Cerrojo cerrojo(nucleo_->mutex);
  nucleo_->programarRespuesta(estado_, respuesta);
}

void Dispositivo::rechazar(Rechazos rechazos) {
  Cerrojo cerrojo(nucleo_->mutex);
  estado_->rechazos = rechazos;
}

void Dispositivo::envioSinRespuesta(bool activo) {
  Cerrojo cerrojo(nucleo_->mutex);
  estado_->envioColgado = activo;
}

void Dispositivo::conectar() {
  Cerrojo cerrojo(nucleo_->mutex);
  nucleo_->enchufar(estado_);
}

void Dispositivo::desconectar() {
  Cerrojo cerrojo(nucleo_->mutex);
  nucleo_->desenchufar(*estado_);
}

namespace {

// Plugs the device in (or out) `segundos` from now, under the bus's lock, unless the bus or the
// device is gone by then.
void programarCambio(const std::shared_ptr<Nucleo>& nucleo, const std::shared_ptr<EstadoDispositivo>& estado,
                     double segundos, bool enchufar) {
  (void)nucleo->reloj().programar(segundos, [w = std::weak_ptr(nucleo), wd = std::weak_ptr(estado), enchufar] {
    auto n = w.lock();
    auto d = wd.lock();
    if (!n || !d) return;
    Cerrojo cerrojo(n->mutex);
    if (enchufar) {
      n->enchufar(d);
    } else {
      n->desenchufar(*d);
    }
  });
}

}  // namespace

void Dispositivo::conectarTras(double segundos) { programarCambio(nucleo_, estado_, segundos, true); }

void Dispositivo::desconectarTras(double segundos) { programarCambio(nucleo_, estado_, segundos, false); }

bool Dispositivo::conectado() const {
  Cerrojo cerrojo(nucleo_->mutex);
  return estado_->conectado;
}

std::uint64_t Dispositivo::idConexion() const {
  Cerrojo cerrojo(nucleo_->mutex);
  return estado_->id;
}

int Dispositivo::abiertas() const {
  Cerrojo cerrojo(nucleo_->mutex);
  return estado_->abiertas;
}

int Dispositivo::aperturas() const {
  Cerrojo cerrojo(nucleo_->mutex);
  return estado_->aperturas;
}

int Dispositivo::lecturasDePropiedades() const {
  Cerrojo cerrojo(nucleo_->mutex);
  return estado_->lecturasPropiedad;
}

std::vector<Evento> Dispositivo::eventos() const {
  Cerrojo cerrojo(nucleo_->mutex);
  return estado_->eventos;
}

std::vector<usb::Buffer> Dispositivo::enviados() const {
  Cerrojo cerrojo(nucleo_->mutex);
  std::vector<usb::Buffer> r;
  for (const Evento& e : estado_->eventos)
    if (e.tipo == Evento::Tipo::envio) r.push_back(e.datos);
  return r;
}

// ---- Bus -----------------------------------------------------------------------------------------

Bus::Bus(Reloj& reloj) : nucleo_(std::make_shared<Nucleo>(reloj)) {}

Bus::~Bus() = default;

std::shared_ptr<Dispositivo> Bus::conectar(Descripcion descripcion) {
  auto d = std::make_shared<EstadoDispositivo>();
  d->descripcion = std::move(descripcion);
  {
    Cerrojo cerrojo(nucleo_->mutex);
    nucleo_->enchufar(d);
  }
  return std::make_shared<Dispositivo>(nucleo_, d);
}

void Bus::fallarEnumeracion(bool activo) {
  Cerrojo cerrojo(nucleo_->mutex);
  nucleo_->fallarEnumeracion = activo;
}

int Bus::serviciosVivos() const { return nucleo_->serviciosVivos.load(); }

std::unique_ptr<usb::Enumeracion> Bus::enumerar() {
  Cerrojo cerrojo(nucleo_->mutex);
  if (nucleo_->fallarEnumeracion) return nullptr;
  std::vector<Entrada> entradas;
  for (const auto& d : nucleo_->orden) {
    if (!d->conectado) continue;
    for (std::size_t i = 0; i < d->descripcion.interfaces.size(); ++i) entradas.push_back({d, i, d->id});
  }
  return std::make_unique<EnumeracionSimulada>(nucleo_, std::move(entradas));
}

}  // namespace rq::simulado
