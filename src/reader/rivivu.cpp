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

// Offers a request its outcome; true when the request took it. An offer that throws must not
// keep the others of the same delivery from being answered, nor take the reader's queue down
// with it; since it may have answered before throwing, it counts as taken.
bool ofrecer(const Rivivu::Oferta& oferta, const Rivivu::Ofrecido& ofrecido) {
  try {
    return oferta(ofrecido);
  } catch (...) {
    return true;
  }
}

// The text form of the error being handled: an ErrorMedidor's description, any other error's
// own message. Called only inside a catch block.
std::string textoDelError() {
  try {
    throw;
  } catch (const ErrorMedidor& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "error desconocido";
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

  // The reader's lock: every field below up to `guardadas` is touched only by work on this queue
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
  std::unordered_map<Uuid, Oferta, UuidHash> esperando;
  std::uint64_t guardadas = 0;  // readings stored so far, so an expiry knows whether its own is still there

  std::mutex mutexAlCambiar;
  std::function<void()> alCambiar;

  // The snapshot other threads read, so that taking one never waits for `cola`. Work on `cola`
  // republishes it whenever one of its parts changes; the four parts are written together under
  // this lock, so a reader always sees them from one moment.
  std::mutex mutexFoto;
  Resumen foto{Estado::esperando, mensajeEsperando, false, false};

  std::shared_ptr<Vigia> vigia;
  std::thread hilo;

  void anotar(const std::string& texto) {
    if (entorno.anotar) entorno.anotar(texto);
  }

  bool vigente(const Lectura& l, Instante ahora) const { return segundosEntre(l.fecha, ahora) < vigencia; }

  // On `cola`: copies the present state into the published snapshot. A stored reading is
  // available while it is kept: its expiry takes it away when its life ends.
  void publicar() {
    Resumen nueva{estado, mensaje, conectado, lectura.has_value()};
    std::lock_guard lock(mutexFoto);
    foto = std::move(nueva);
  }

  // On `cola`: the one way state and message change; publishes the new snapshot and then
  // announces the change on the main queue, where the callback reads it.
  void cambiar(Estado nuevo, std::string texto) {
    estado = nuevo;
    mensaje = std::move(texto);
    publicar();
    avisar();
  }

  // On `cola`: posts one call of the change callback to the main queue, without waiting.
  void avisar() {
    std::function<void()> aviso;
    {
      std::lock_guard lock(mutexAlCambiar);
      aviso = alCambiar;
    }
    entorno.principal->async([aviso = std::move(aviso)] {
      if (aviso) aviso();
    });
  }

  // On `cola`: the decision step of one check.
  void decidir(bool presente, std::uint64_t id, bool& debida) {
    const Instante ahora = reloj.ahora();
    if (conectado != presente) {
      conectado = presente;
      publicar();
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
  void exito(const std::weak_ptr<Rivivu>& debil, Lectura l, Instante inicio) {
    anotar(formatear("lectura OK en %.1f s (%d bytes) tras %d intento(s) fallido(s)",
                     segundosEntre(inicio, reloj.ahora()), static_cast<int>(l.registros.size()),
                     static_cast<int>(fallosSeguidos)));
    fallosSeguidos = 0;
    cola->sync([this, &l, &debil] {
      leidaOk = true;
      if (!esperando.empty()) {
        // Every waiter is offered the one shared reading; those whose page has gone refuse it.
        auto pendientes = std::move(esperando);
        esperando.clear();
        cambiar(Estado::esperando, mensajeEntregada);
        const Ofrecido ofrecida = std::make_shared<const Lectura>(std::move(l));
        bool tomada = false;
        for (auto& [clave, oferta] : pendientes) {
          if (ofrecer(oferta, ofrecida)) tomada = true;
        }
        if (tomada) return;
        // Nobody was left to take it: kept as if nobody had been waiting.
        l = *std::get<std::shared_ptr<const Lectura>>(ofrecida);
      }
      const std::string serie = l.serie;
      lectura = std::move(l);
      ++guardadas;
      cambiar(Estado::listo, prefijoLista + serie);
      programarCaducidad(debil);
    });
  }

  // On `cola`: arranges for the end of the stored reading's life, `vigencia` seconds after its
  // fecha. The timer holds the reader weakly (a reading must not keep it alive for ten minutes)
  // and knows which reading it was set for: one handed out or replaced before its end is left
  // alone.
  void programarCaducidad(const std::weak_ptr<Rivivu>& debil) {
    const double resta = vigencia - segundosEntre(lectura->fecha, reloj.ahora());
    cola->despuesDe(resta > 0.0 ? resta : 0.0, [debil, cual = guardadas] {
      if (auto self = debil.lock()) {
        Impl& d = *self->impl_;
        if (d.lectura && d.guardadas == cual) d.caducar();
      }
    });
  }

  // On `cola`: the stored reading's life has ended. It is dropped, as it can never be handed
  // out any more, and the tray stops saying that one is ready: `listo` goes back to waiting for
  // the meter. In any other state (a new attachment is being read or failing) the state stays,
  // but the snapshot changes, so the shell is told once all the same.
  void caducar() {
    lectura.reset();
    if (estado == Estado::listo) {
      cambiar(Estado::esperando, mensajeEsperando);
    } else {
      publicar();
      avisar();
    }
  }

  // On `cola`: a request of the page.
  void atender(const std::shared_ptr<Rivivu>& self, const Uuid& clave, double esperar, Oferta oferta) {
    if (lectura && vigente(*lectura, reloj.ahora())) {
      const Estado antes = estado;
      std::string mensajeAntes = mensaje;
      const Ofrecido ofrecida = std::make_shared<const Lectura>(std::move(*lectura));
      lectura.reset();
      cambiar(Estado::esperando, mensajeEntregada);
      if (!ofrecer(oferta, ofrecida)) {
        // Its page has gone already: the reading stays for the next request, as it was.
        lectura = *std::get<std::shared_ptr<const Lectura>>(ofrecida);
        cambiar(antes, std::move(mensajeAntes));
      }
      return;
    }
    // The wall clock may reach a reading's end before its timer does (the clock was set
    // forward): it ends now, and the request waits. The key was made by pedir, so that the
    // caller can withdraw the request; 122 random bits do not repeat.
    if (lectura) caducar();
    esperando.emplace(clave, std::move(oferta));
    // Never cancelled: it keeps the reader alive until it has run, and does nothing when a
    // download answered the request first.
    cola->despuesDe(esperar, [self, clave] { self->impl_->vencer(clave); });
  }

  // On `cola`: the waiting time of one request has run out.
  void vencer(const Uuid& clave) {
    auto it = esperando.find(clave);
    if (it == esperando.end()) return;
    Oferta oferta = std::move(it->second);
    esperando.erase(it);
    ofrecer(oferta, errorSinMedidor());
  }

  static void vigilar(const std::weak_ptr<Rivivu>& debil, Vigia& vigia, Reloj& reloj);

  // Any thread.
  Resumen resumen() {
    std::lock_guard lock(mutexFoto);
    return foto;
  }
};

// The body of the watch thread: a check, then a pause, for as long as the reader exists.
void Rivivu::Impl::vigilar(const std::weak_ptr<Rivivu>& debil, Vigia& vigia, Reloj& reloj) {
  // The failure of the last check that failed outside a download, while checks keep failing.
  std::optional<std::string> fallando;
  for (;;) {
    {
      std::shared_ptr<Rivivu> rivivu = debil.lock();
      if (!rivivu) return;
      try {
        rivivu->revisar();
        fallando.reset();
      } catch (...) {
        // A failing check (the USB lookup, say) must not end the watch; the next check tries
        // again. The failure is logged when it shows up, not again at every check while the
        // same one lasts; a different one, or the same after a good check, is logged anew.
        std::string texto = textoDelError();
        if (texto != fallando) {
          try {
            rivivu->impl_->anotar("no se pudo revisar el medidor: " + texto);
          } catch (...) {
          }
          fallando = std::move(texto);
        }
      }
      // The last reference may drop here, destroying the reader on this thread.
    }
    // Checked before touching the clock: a reader destroyed on this thread raised it, and its
    // clock may be gone by now.
    if (vigia.parada.levantada()) return;
    if (reloj.esperar(vigia.parada, pausa)) return;
  }
}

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
    Impl::vigilar(debil, *vigia, *reloj);
  });
}

Rivivu::Resumen Rivivu::resumen() { return impl_->resumen(); }

void Rivivu::esperarCola() {
  impl_->cola->sync([] {});
}

Uuid Rivivu::pedir(double esperar, Completion completion) {
  if (!completion) throw std::invalid_argument("Rivivu::pedir: falta la respuesta");
  // A completion always takes what it is given, each its own copy of the reading.
  return pedirRetirable(esperar, [completion = std::move(completion)](const Ofrecido& ofrecido) {
    if (const auto* lectura = std::get_if<std::shared_ptr<const Lectura>>(&ofrecido)) {
      completion(**lectura);
    } else {
      completion(std::get<Error>(ofrecido));
    }
    return true;
  });
}

Uuid Rivivu::pedirRetirable(double esperar, Oferta oferta) {
  if (!oferta) throw std::invalid_argument("Rivivu::pedir: falta la respuesta");
  const Uuid clave = Uuid::nuevo();
  impl_->cola->async([self = shared_from_this(), clave, esperar, oferta = std::move(oferta)]() mutable {
    self->impl_->atender(self, clave, esperar, std::move(oferta));
  });
  return clave;
}

void Rivivu::retirar(const Uuid& id) {
  // The id exists only once pedirRetirable() has posted the request's task, so this task runs
  // after it and finds the request filed if it is still waiting.
  impl_->cola->async([self = shared_from_this(), id] { self->impl_->esperando.erase(id); });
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
  } catch (...) {
    fallo = textoDelError();
  }
  if (lectura) {
    d.exito(weak_from_this(), std::move(*lectura), inicio);
  } else {
    d.fracaso(fallo, aviso);
  }
}

}  // namespace rq
