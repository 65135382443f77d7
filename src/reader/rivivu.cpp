#include "reader/rivivu.h"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "meter/usb.h"
#include "reader/fallos.h"
#include "platform/senal.h"
#include "platform/texto.h"

namespace rq {
namespace {

constexpr double pausa = 0.25;       // seconds between the end of one check and the next
constexpr double asentamiento = 1.5;  // a new attachment is left alone this long before reading it
constexpr double espaciado = 1.5;     // least time between the starts of two attempts

constexpr const char* mensajeEsperando = "Esperando el medidor";
constexpr const char* mensajeLeyendo = "Leyendo el medidor…";
constexpr const char* mensajeEntregada = "Lectura entregada a la página";
constexpr const char* prefijoLista = "Lectura lista · medidor ";

// What the watch thread shares with the reader without keeping it alive: the stop signal that
// ends its pause at once when the reader goes away.
struct Vigia {
  Senal parada;
};

// Calls a request's completion. A completion that throws must not keep the others of the same
// delivery from being answered, nor take the reader's queue down with it.
void responder(const Rivivu::Completion& completion, Rivivu::Resultado resultado) {
  try {
    completion(std::move(resultado));
  } catch (...) {
  }
}

}  // namespace

class Rivivu::Impl {
 public:
  explicit Impl(Entorno entornoDado)
      : entorno(std::move(entornoDado)),
        reloj(*entorno.reloj),
        cola(std::make_unique<ColaSerial>("rivivu.estado", reloj)),
        vigia(std::make_shared<Vigia>()) {}

  Entorno entorno;
  Reloj& reloj;

  // The reader's lock: every field below up to `esperando` is touched only by work on this queue
  // (fallosSeguidos by the watch thread alone, inside and outside its steps).
  std::unique_ptr<ColaSerial> cola;
  Estado estado = Estado::esperando;
  std::string mensaje = mensajeEsperando;
  std::optional<Lectura> lectura;
  std::uint64_t ultimaConexion = 0;
  Instante aparecio = pasadoLejano();
  Instante ultimoIntento = pasadoLejano();
  std::int64_t fallosSeguidos = 0;
  bool leidaOk = false;
  bool conectado = false;
  std::unordered_map<Uuid, Completion, UuidHash> esperando;

  std::mutex mutexAlCambiar;
  std::function<void()> alCambiar;

  std::shared_ptr<Vigia> vigia;
  std::thread hilo;

  void anotar(const std::string& texto) {
    if (entorno.anotar) entorno.anotar(texto);
  }

  bool vigente(const Lectura& l, Instante ahora) const { return segundosEntre(l.fecha, ahora) < vigencia; }

  // On `cola`: the one way state and message change; announces the change on the main queue.
  void cambiar(Estado nuevo, std::string texto) {
    estado = nuevo;
    mensaje = std::move(texto);
    std::function<void()> avisar;
    {
      std::lock_guard lock(mutexAlCambiar);
      avisar = alCambiar;
    }
    entorno.principal->async([avisar = std::move(avisar)] {
      if (avisar) avisar();
    });
  }

  // On `cola`: the decision step of one check.
  void decidir(bool presente, std::uint64_t id, bool& debida) {
    const Instante ahora = reloj.ahora();
    if (conectado != presente) {
      conectado = presente;
      if (!presente) {
        anotar("se desconectó el medidor");
        // A reading waiting for the page survives the departure.
        if (estado != Estado::listo) cambiar(Estado::esperando, mensajeEsperando);
        return;
      }
    }
    if (!presente) return;
    if (id != ultimaConexion) {
      // Also when the meter never looked absent: an unplug and re-plug between two checks.
      ultimaConexion = id;
      leidaOk = false;
      ultimoIntento = pasadoLejano();
      aparecio = ahora;
      fallosSeguidos = 0;
      anotar("apareció el medidor (conexión " + std::to_string(id) + ")");
    }
    if (leidaOk) return;
    if (estado == Estado::leyendo) return;
    if (segundosEntre(aparecio, ahora) < asentamiento) return;
    if (segundosEntre(ultimoIntento, ahora) < espaciado) return;
    ultimoIntento = ahora;
    debida = true;
    // While retrying, the state stays `error` so the menu does not flicker at every attempt.
    if (estado != Estado::error) cambiar(Estado::leyendo, mensajeLeyendo);
  }

  // On the watch thread: a download failed with `texto`; the state line says `aviso`.
  void fracaso(const std::string& texto, std::string_view aviso) {
    const std::int64_t n = ++fallosSeguidos;
    if (n == 1) {
      anotar("intento fallido: " + texto);
    } else if (n % 40 == 0) {
      anotar("sigue sin responder (" + std::to_string(n) + " intentos)");
    }
    cola->sync([this, aviso] { cambiar(Estado::error, std::string(aviso)); });
  }

  // On the watch thread: a download that started at `inicio` brought `l`.
  void exito(Lectura l, Instante inicio) {
    anotar(formatear("lectura OK en %.1f s (%d bytes) tras %d intento(s) fallido(s)",
                     segundosEntre(inicio, reloj.ahora()), static_cast<int>(l.registros.size()),
                     static_cast<int>(fallosSeguidos)));
    fallosSeguidos = 0;
    cola->sync([this, &l] {
      leidaOk = true;
      if (!esperando.empty()) {
        auto pendientes = std::move(esperando);
        esperando.clear();
        cambiar(Estado::esperando, mensajeEntregada);
        for (auto& [clave, completion] : pendientes) responder(completion, l);
      } else {
        const std::string serie = l.serie;
        lectura = std::move(l);
        cambiar(Estado::listo, prefijoLista + serie);
      }
    });
  }

  // On `cola`: a request of the page.
  void atender(const std::shared_ptr<Rivivu>& self, double esperar, Completion completion) {
    if (lectura && vigente(*lectura, reloj.ahora())) {
      Lectura entregada = std::move(*lectura);
      lectura.reset();
      cambiar(Estado::esperando, mensajeEntregada);
      responder(completion, std::move(entregada));
      return;
    }
    // An expired reading stays where it is and is never handed out.
    Uuid clave = Uuid::nuevo();
    while (esperando.contains(clave)) clave = Uuid::nuevo();
    esperando.emplace(clave, std::move(completion));
    // Never cancelled: it keeps the reader alive until it has run, and does nothing when a
    // download answered the request first.
    cola->despuesDe(esperar, [self, clave] { self->impl_->vencer(clave); });
  }

  // On `cola`: the waiting time of one request has run out.
  void vencer(const Uuid& clave) {
    auto it = esperando.find(clave);
    if (it == esperando.end()) return;
    Completion completion = std::move(it->second);
    esperando.erase(it);
    responder(completion, errorSinMedidor());
  }

  // On `cola`.
  Resumen foto() {
    return Resumen{estado, mensaje, conectado, lectura.has_value() && vigente(*lectura, reloj.ahora())};
  }
};

namespace {

// The body of the watch thread: a check, then a pause, for as long as the reader exists.
void vigilar(const std::weak_ptr<Rivivu>& debil, Vigia& vigia, Reloj& reloj) {
  for (;;) {
    {
      std::shared_ptr<Rivivu> rivivu = debil.lock();
      if (!rivivu) return;
      try {
        rivivu->revisar();
      } catch (...) {
        // A failing lookup must not end the watch; the next check tries again.
      }
      // The last reference may drop here, destroying the reader on this thread.
    }
    // Checked before touching the clock: a reader destroyed on this thread raised it, and its
    // clock may be gone by now.
    if (vigia.parada.levantada()) return;
    if (reloj.esperar(vigia.parada, pausa)) return;
  }
}

}  // namespace

std::string_view Rivivu::texto(Estado estado) {
  switch (estado) {
    case Estado::esperando:
      return "esperando";
    case Estado::leyendo:
      return "leyendo";
    case Estado::listo:
      return "listo";
    case Estado::error:
      return "error";
  }
  return "";
}

std::optional<Rivivu::Estado> Rivivu::estadoDesde(std::string_view texto) {
  for (Estado e : {Estado::esperando, Estado::leyendo, Estado::listo, Estado::error}) {
    if (Rivivu::texto(e) == texto) return e;
  }
  return std::nullopt;
}

Error Rivivu::errorSinMedidor() { return Error("rivivu", 1, "sin_medidor"); }

std::shared_ptr<Rivivu> Rivivu::crear(Entorno entorno) {
  if (entorno.reloj == nullptr) throw std::invalid_argument("Rivivu: falta el reloj");
  if (entorno.principal == nullptr) throw std::invalid_argument("Rivivu: falta la cola principal");
  if (!entorno.medidor.buscar || !entorno.medidor.idConexion || !entorno.medidor.leer) {
    throw std::invalid_argument("Rivivu: faltan operaciones del medidor");
  }
  return std::shared_ptr<Rivivu>(new Rivivu(std::move(entorno)));
}

Rivivu::Rivivu(Entorno entorno) : impl_(std::make_unique<Impl>(std::move(entorno))) {}

// The last reference may drop on any thread: the caller's, the watch thread (right after a
// check) or the reader's own queue (when a task that held the reader finishes).
Rivivu::~Rivivu() {
  impl_->vigia->parada.levantar();
  if (impl_->hilo.joinable()) {
    if (impl_->hilo.get_id() == std::this_thread::get_id()) {
      impl_->hilo.detach();  // it ends by itself as soon as this returns
    } else {
      impl_->hilo.join();  // it is pausing or about to find the reader gone: it ends at once
    }
  }
  // Nothing queued holds the reader any more, so the queue is idle; destroyed inside its own
  // task, it does not wait for itself.
  impl_->cola.reset();
}

void Rivivu::setAlCambiar(std::function<void()> alCambiar) {
  std::lock_guard lock(impl_->mutexAlCambiar);
  impl_->alCambiar = std::move(alCambiar);
}

void Rivivu::iniciar() {
  if (impl_->hilo.joinable()) return;
  std::weak_ptr<Rivivu> debil = weak_from_this();
  impl_->hilo = hiloNombrado("vigia-medidor", [debil, vigia = impl_->vigia, reloj = &impl_->reloj] {
    vigilar(debil, *vigia, *reloj);
  });
}

Rivivu::Resumen Rivivu::resumen() {
  Impl& d = *impl_;
  // Work on the queue must not wait for the queue; there the state can be read directly.
  if (d.cola->enEsteHilo()) return d.foto();
  return d.cola->sync([&d] { return d.foto(); });
}

void Rivivu::pedir(double esperar, Completion completion) {
  if (!completion) throw std::invalid_argument("Rivivu::pedir: falta la respuesta");
  impl_->cola->async([self = shared_from_this(), esperar, completion = std::move(completion)]() mutable {
    self->impl_->atender(self, esperar, std::move(completion));
  });
}

void Rivivu::revisar() {
  Impl& d = *impl_;
  // The handle is released when this check ends, after any download.
  std::unique_ptr<usb::Servicio> servicio = d.entorno.medidor.buscar();
  const bool presente = servicio != nullptr;
  const std::uint64_t id = presente ? d.entorno.medidor.idConexion(*servicio) : 0;

  bool debida = false;
  d.cola->sync([&] { d.decidir(presente, id, debida); });
  if (!debida) return;

  // The download runs here, outside the queue, so the state stays readable meanwhile.
  const Instante inicio = d.reloj.ahora();
  std::optional<Lectura> lectura;
  std::string fallo;
  std::string_view aviso = mensajeDeFallo(nullptr);
  try {
    lectura = d.entorno.medidor.leer(*servicio);
  } catch (const ErrorMedidor& e) {
    fallo = e.description();
    aviso = mensajeDeFallo(&e);
  } catch (const std::exception& e) {
    fallo = e.what();
  } catch (...) {
    fallo = "error desconocido";
  }
  if (lectura) {
    d.exito(std::move(*lectura), inicio);
  } else {
    d.fracaso(fallo, aviso);
  }
}

}  // namespace rq
