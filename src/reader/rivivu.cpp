#include "reader/rivivu.h"

#include <algorithm>
#include <exception>
#include <vector>
#include <stdexcept>
#include <thread>
#include <utility>

#include "meter/usb.h"
#include "reader/fallos.h"
#include "platform/exclusion.h"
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

// The text form of the error being handled: an ErrorMedidor's description, any other error's
// own message. Called only inside a catch block.
std::string textoDelError() {
  try {
    throw;
  } catch (const ErrorMedidor& e) {
    return e.description();
  } catch (...) {
    return textoDelErrorActual();
  }
}

// Offers a request its outcome; true when the request took it. An offer that throws must not
// keep the others of the same delivery from being answered, nor take the reader's queue down
// with it: it counts as a refusal, and the log says so.
bool ofrecer(const Rivivu::Oferta& oferta, const Rivivu::Ofrecido& ofrecido,
             const std::function<void(const std::string&)>& anotar) {
  try {
    return oferta(ofrecido);
  } catch (...) {
    const std::string linea = "falló la respuesta a un pedido: " + textoDelError();
    try {
      if (anotar) anotar(linea);
    } catch (...) {
    }
    return false;
  }
}

// When a reading's life ends: the first of its wall-clock age and its boot-time age reaching
// `vigencia`. The wall clock alone would let a clock set back lengthen it; the boot-time clock
// alone would miss a wall clock set forward, which is how the page, given the reading's time,
// judges it.
struct Vida {
  Instante fecha;     // the reading's own time (wall clock)
  Arranque llegada;   // when it arrived, on the boot-time clock

  double edad(Instante ahora, Arranque arranque) const {
    return std::max(segundosEntre(fecha, ahora), segundosEntre(llegada, arranque));
  }
  bool terminada(Reloj& reloj) const { return edad(reloj.ahora(), reloj.arranque()) >= Rivivu::vigencia; }
};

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

  // The reader's lock: every field from here to `ultimoFallo` is touched only by work on this
  // queue (RQ_DE_LA_COLA), its methods require it (RQ_EN_LA_COLA), and every task posted to it
  // begins with enCola.afirmar(), which debug builds check.
  std::unique_ptr<ColaSerial> cola;
  HiloDeCola enCola{*cola};
  Estado estado RQ_DE_LA_COLA(enCola) = Estado::esperando;
  std::string mensaje RQ_DE_LA_COLA(enCola) = mensajeEsperando;
  std::optional<Lectura> lectura RQ_DE_LA_COLA(enCola);
  Arranque lecturaLlegada RQ_DE_LA_COLA(enCola){};  // boot time at which the stored reading arrived
  Diferida finLectura RQ_DE_LA_COLA(enCola);        // the stored reading's end; cancelled when it goes before
  std::uint64_t ultimaConexion RQ_DE_LA_COLA(enCola) = 0;
  Monotono aparecio RQ_DE_LA_COLA(enCola){};                    // when the present attachment was first seen
  std::optional<Monotono> ultimoIntento RQ_DE_LA_COLA(enCola);  // start of its last download attempt; none yet
  bool leidaOk RQ_DE_LA_COLA(enCola) = false;
  bool conectado RQ_DE_LA_COLA(enCola) = false;
  struct Espera {
    Oferta oferta;
    Diferida plazo;  // its time-out, cancelled once it is answered or withdrawn
  };
  std::unordered_map<Uuid, Espera, UuidHash> esperando RQ_DE_LA_COLA(enCola);
  // The last hand-out of a reading, so that a send that failed can put it back (see devolver).
  struct Entrega {
    std::weak_ptr<const Lectura> lectura;
    Arranque llegada{};
    int tomas = 0;     // requests that took it
    int fallidas = 0;  // of those, the ones whose page did not get it
  };
  Entrega ultimaEntrega RQ_DE_LA_COLA(enCola);
  Causa ultimoFallo RQ_DE_LA_COLA(enCola) = Causa::esperandoLnk;  // the cause of the last failed download

  // Belongs to the thread that runs the checks (the watch thread, or a test in its place) and is
  // touched nowhere else: the decision step only reports a new attachment, and this thread then
  // clears the count itself.
  std::int64_t fallosSeguidos = 0;

  // The locks below are leaves: nothing else is taken while one is held (the clock is read
  // before mutexFoto is taken, and the change callback is copied out and called without its).
  Exclusion mutexAlCambiar;
  std::function<void()> alCambiar RQ_GUARDADO_POR(mutexAlCambiar);

  // The snapshot other threads read, so that taking one never waits for `cola`. Work on `cola`
  // republishes it whenever one of its parts changes; the parts are written together under this
  // lock, so a reader always sees them from one moment.
  Exclusion mutexFoto;
  Resumen foto RQ_GUARDADO_POR(mutexFoto){Estado::esperando, mensajeEsperando, false, false};
  std::optional<Vida> vidaFoto RQ_GUARDADO_POR(mutexFoto);  // the stored reading's, when one is
  bool finPedido RQ_GUARDADO_POR(mutexFoto) = false;        // its end has been posted to `cola`

  std::shared_ptr<Vigia> vigia;
  std::thread hilo;

  void anotar(const std::string& texto) {
    if (entorno.anotar) entorno.anotar(texto);
  }

  Vida vidaDeLaGuardada() const RQ_EN_LA_COLA(enCola) { return Vida{lectura->fecha, lecturaLlegada}; }

  // On `cola`: copies the present state into the published snapshot. A stored reading is
  // available while it is kept and its life has not ended (resumen() checks the latter).
  void publicar() RQ_EN_LA_COLA(enCola) {
    Resumen nueva{estado, mensaje, conectado, lectura.has_value(),
                  causaDelEstado(estado, conectado, leidaOk, ultimoFallo)};
    std::optional<Vida> vida;
    if (lectura) vida = vidaDeLaGuardada();
    Cerrojo cerrojo(mutexFoto);
    foto = std::move(nueva);
    vidaFoto = vida;
    finPedido = false;
  }

  // On `cola`: the one way state and message change; publishes the new snapshot and then
  // announces the change on the main queue, where the callback reads it.
  void cambiar(Estado nuevo, std::string texto) RQ_EN_LA_COLA(enCola) {
    estado = nuevo;
    mensaje = std::move(texto);
    publicar();
    avisar();
  }

  // On `cola`: posts one call of the change callback to the main queue, without waiting.
  void avisar() RQ_EN_LA_COLA(enCola) {
    std::function<void()> aviso;
    {
      Cerrojo cerrojo(mutexAlCambiar);
      aviso = alCambiar;
    }
    entorno.principal->async([aviso = std::move(aviso)] {
      if (aviso) aviso();
    });
  }

  // What the decision step tells the thread that runs the checks.
  struct Decision {
    bool debida = false;  // a download is due now
    bool nueva = false;   // a new attachment was seen: its failures count from zero
  };

  // On `cola`: the decision step of one check.
  Decision decidir(bool presente, std::uint64_t id) RQ_EN_LA_COLA(enCola) {
    Decision d;
    // Every turn of the watch loop also looks at the stored reading's life, so that a wall clock
    // that jumped or a computer that woke up ends it within one pause. A check here rather than
    // a timer on the boot-time clock: it also sees a wall clock set forward (which no boot-time
    // timer would), needs no timer backend per platform, and the loop wakes every 0.25 s
    // anyway. While a download holds the loop, resumen() checks the same rule as it is read.
    comprobarFin();
    const Monotono ahora = reloj.monotono();
    if (conectado != presente) {
      conectado = presente;
      publicar();
      if (!presente) {
        anotar("se desconectó el medidor");
        // A reading waiting for the page survives the departure.
        if (estado != Estado::listo) cambiar(Estado::esperando, mensajeEsperando);
        return d;
      }
    }
    if (!presente) return d;
    if (id != ultimaConexion) {
      // Also when the meter never looked absent: an unplug and re-plug between two checks.
      ultimaConexion = id;
      leidaOk = false;
      ultimoIntento.reset();
      aparecio = ahora;
      d.nueva = true;
      anotar("apareció el medidor (conexión " + std::to_string(id) + ")");
      publicar();  // its cause: about to be read, not the last attachment's
    }
    if (leidaOk) return d;
    if (estado == Estado::leyendo) return d;
    // Pacing is measured on the monotonic clock: a wall clock set back must not stop attempts.
    if (segundosEntre(aparecio, ahora) < asentamiento) return d;
    if (ultimoIntento && segundosEntre(*ultimoIntento, ahora) < espaciado) return d;
    ultimoIntento = ahora;
    d.debida = true;
    // While retrying, the state stays `error` so the menu does not flicker at every attempt.
    if (estado != Estado::error) cambiar(Estado::leyendo, mensajeLeyendo);
    return d;
  }

  // On the checking thread: a download failed with `texto`; the state line says `aviso`, the
  // snapshot's cause is `causa`.
  void fracaso(const std::string& texto, std::string_view aviso, Causa causa) {
    const std::int64_t n = ++fallosSeguidos;
    if (n == 1) {
      anotar("intento fallido: " + texto);
    } else if (n % 40 == 0) {
      anotar("sigue sin responder (" + std::to_string(n) + " intentos)");
    }
    cola->sync([this, aviso, causa] {
      enCola.afirmar();
      ultimoFallo = causa;
      cambiar(Estado::error, std::string(aviso));
    });
  }

  // On the checking thread: a download that started at `inicio` brought `l`, which arrived at
  // `llegada` on the boot-time clock.
  void exito(const std::weak_ptr<Rivivu>& debil, Lectura l, Monotono inicio, Arranque llegada) {
    anotar(formatear("lectura OK en %.1f s (%d bytes) tras %d intento(s) fallido(s)",
                     segundosEntre(inicio, reloj.monotono()), static_cast<int>(l.registros.size()),
                     static_cast<int>(fallosSeguidos)));
    fallosSeguidos = 0;
    cola->sync([this, &l, &debil, llegada] {
      enCola.afirmar();
      leidaOk = true;
      const std::string serie = l.serie;
      repartir(debil, std::make_shared<const Lectura>(std::move(l)), llegada, tomarEsperando(), Estado::listo,
               prefijoLista + serie);
    });
  }

  // On `cola`: every waiting request, taken out of `esperando` with its time-out cancelled.
  std::vector<Oferta> tomarEsperando() RQ_EN_LA_COLA(enCola) {
    std::vector<Oferta> ofertas;
    ofertas.reserve(esperando.size());
    for (auto& [clave, espera] : esperando) {
      espera.plazo.cancelar();
      ofertas.push_back(std::move(espera.oferta));
    }
    esperando.clear();
    return ofertas;
  }

  // On `cola`: the one "offer the reading, keep it if nobody takes it". The state says the
  // reading was handed out, and every one of `ofertas` is offered the one shared reading; those
  // whose page has gone refuse it. When none takes it (or there was none), the reading is
  // stored with the state `siNadie` and its message, as if nobody had been waiting.
  void repartir(const std::weak_ptr<Rivivu>& debil, std::shared_ptr<const Lectura> l, Arranque llegada,
                std::vector<Oferta> ofertas, Estado siNadie, std::string mensajeSiNadie) RQ_EN_LA_COLA(enCola) {
    if (!ofertas.empty()) {
      cambiar(Estado::esperando, mensajeEntregada);
      const Ofrecido ofrecida = l;
      int tomas = 0;
      for (const Oferta& oferta : ofertas) {
        if (ofrecer(oferta, ofrecida, entorno.anotar)) ++tomas;
      }
      if (tomas > 0) {
        ultimaEntrega = Entrega{l, llegada, tomas, 0};
        return;
      }
    }
    lectura = *l;
    lecturaLlegada = llegada;
    cambiar(siNadie, std::move(mensajeSiNadie));
    programarFin(debil);
  }

  // On `cola`: arranges for the end of the stored reading's life. The timer holds the reader
  // weakly (a reading must not keep it alive for ten minutes) and is cancelled when the reading
  // goes before its end (handed out, replaced, or ended by a clock step).
  void programarFin(const std::weak_ptr<Rivivu>& debil) RQ_EN_LA_COLA(enCola) {
    finLectura.cancelar();
    const double resta = vigencia - vidaDeLaGuardada().edad(reloj.ahora(), reloj.arranque());
    finLectura = cola->despuesDe(resta, [debil] {
      if (auto self = debil.lock()) {
        self->impl_->enCola.afirmar();
        self->impl_->caducar();
      }
    });
  }

  // On `cola`: ends the stored reading when one of the clocks says its life is over.
  void comprobarFin() RQ_EN_LA_COLA(enCola) {
    if (lectura && vidaDeLaGuardada().terminada(reloj)) caducar();
  }

  // On `cola`: the stored reading's life has ended. It is dropped, as it can never be handed
  // out any more, and the tray stops saying that one is ready: `listo` goes back to waiting for
  // the meter. In any other state (a new attachment is being read or failing) the state stays,
  // but the snapshot changes, so the shell is told once all the same.
  void caducar() RQ_EN_LA_COLA(enCola) {
    if (!lectura) return;
    finLectura.cancelar();
    lectura.reset();
    if (estado == Estado::listo) {
      cambiar(Estado::esperando, mensajeEsperando);
    } else {
      publicar();
      avisar();
    }
  }

  // On `cola`: a request of the page.
  void atender(const std::weak_ptr<Rivivu>& debil, const Uuid& clave, double esperar, Oferta oferta) RQ_EN_LA_COLA(enCola) {
    // The reading may have ended before its timer ran (a clock step, a computer that slept).
    comprobarFin();
    if (lectura) {
      const Arranque llegada = lecturaLlegada;
      auto tomada = std::make_shared<const Lectura>(std::move(*lectura));
      lectura.reset();
      finLectura.cancelar();
      std::vector<Oferta> una;
      una.push_back(std::move(oferta));
      // Refused (its page has gone already): the reading stays for the next request, as it was.
      repartir(debil, std::move(tomada), llegada, std::move(una), estado, mensaje);
      return;
    }
    // The key was made by pedir, so that the caller can withdraw the request; 122 random bits
    // do not repeat. The time-out holds the reader weakly and is cancelled with the request.
    Diferida plazo = cola->despuesDe(esperar, [debil, clave] {
      if (auto self = debil.lock()) {
        self->impl_->enCola.afirmar();
        self->impl_->vencer(clave);
      }
    });
    esperando.emplace(clave, Espera{std::move(oferta), plazo});
  }

  // On `cola`: the waiting time of one request has run out.
  void vencer(const Uuid& clave) RQ_EN_LA_COLA(enCola) {
    auto it = esperando.find(clave);
    if (it == esperando.end()) return;
    Oferta oferta = std::move(it->second.oferta);
    esperando.erase(it);
    ofrecer(oferta, errorSinMedidor(), entorno.anotar);
  }

  // On `cola`: withdraws a request still waiting; its time-out goes with it.
  void retirar(const Uuid& clave) RQ_EN_LA_COLA(enCola) {
    auto it = esperando.find(clave);
    if (it == esperando.end()) return;
    it->second.plazo.cancelar();
    esperando.erase(it);
  }

  // On `cola`: a page that took `l` did not get it.
  void devuelta(const std::weak_ptr<Rivivu>& debil, const std::shared_ptr<const Lectura>& l) RQ_EN_LA_COLA(enCola) {
    Entrega& e = ultimaEntrega;
    const bool esLaUltima = !e.lectura.owner_before(l) && !l.owner_before(e.lectura) && e.tomas > 0;
    if (!esLaUltima) {
      anotar("no se pudo enviar la lectura a la página; ya hay otra más nueva");
      return;
    }
    if (++e.fallidas < e.tomas) return;  // another page may have got it: handed out once
    const Arranque llegada = e.llegada;
    ultimaEntrega = Entrega{};
    if (Vida{l->fecha, llegada}.terminada(reloj)) {
      anotar("no se pudo enviar la lectura a la página; ya venció");
      return;
    }
    if (lectura) {
      anotar("no se pudo enviar la lectura a la página; ya hay otra más nueva");
      return;
    }
    anotar("no se pudo enviar la lectura a la página; queda guardada");
    // As if the pages had gone before it was handed out: a download under way or failing keeps
    // its state, any other state shows the reading as ready.
    const bool enCurso = estado == Estado::leyendo || estado == Estado::error;
    repartir(debil, l, llegada, tomarEsperando(), enCurso ? estado : Estado::listo,
             enCurso ? mensaje : prefijoLista + l->serie);
  }

  static void vigilar(const std::weak_ptr<Rivivu>& debil, Vigia& vigia, Reloj& reloj);

  // Any thread. The clock is read before the lock is taken, which keeps the lock a leaf.
  Resumen resumen(const std::weak_ptr<Rivivu>& debil) {
    const Instante ahora = reloj.ahora();
    const Arranque arranque = reloj.arranque();
    bool pedirFin = false;
    Resumen r;
    {
      Cerrojo cerrojo(mutexFoto);
      r = foto;
      if (vidaFoto && vidaFoto->edad(ahora, arranque) >= vigencia) {
        // Its end is due but has not run on the queue yet: shown as the end will leave it.
        r.disponible = false;
        if (r.estado == Estado::listo) {
          r.estado = Estado::esperando;
          r.mensaje = mensajeEsperando;
          // A stored reading came from this attachment, which has been read already.
          r.causa = causaDelEstado(r.estado, r.conectado, true, r.causa);
        }
        pedirFin = !finPedido;
        finPedido = true;
      }
    }
    if (pedirFin) {
      cola->async([debil] {
        if (auto self = debil.lock()) {
          self->impl_->enCola.afirmar();
          self->impl_->comprobarFin();
        }
      });
    }
    return r;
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
  // Nothing queued holds the reader any more, so the queue is idle and nothing else touches the
  // waiting requests. They are answered with the time-out error on the queue, holding nothing of
  // the reader; the queue's end runs them before its thread goes (destroyed inside its own task,
  // it does not wait for itself, and runs them once that task returns).
  std::vector<Oferta> pendientes;
  for (auto& [clave, espera] : impl_->esperando) {
    espera.plazo.cancelar();
    pendientes.push_back(std::move(espera.oferta));
  }
  impl_->esperando.clear();
  impl_->finLectura.cancelar();
  if (!pendientes.empty()) {
    impl_->cola->async([pendientes = std::move(pendientes), anotar = impl_->entorno.anotar] {
      for (const Oferta& oferta : pendientes) ofrecer(oferta, errorSinMedidor(), anotar);
    });
  }
  impl_->cola.reset();
}

void Rivivu::setAlCambiar(std::function<void()> alCambiar) {
  Cerrojo cerrojo(impl_->mutexAlCambiar);
  impl_->alCambiar = std::move(alCambiar);
}

void Rivivu::iniciar() {
  if (impl_->hilo.joinable()) return;
  std::weak_ptr<Rivivu> debil = weak_from_this();
  impl_->hilo = hiloNombrado("vigia-medidor", [debil, vigia = impl_->vigia, reloj = &impl_->reloj] {
    Impl::vigilar(debil, *vigia, *reloj);
  });
}

Rivivu::Resumen Rivivu::resumen() { return impl_->resumen(weak_from_this()); }

std::size_t Rivivu::pedidosEnEspera() {
  return impl_->cola->sync([this] {
    impl_->enCola.afirmar();
    return impl_->esperando.size();
  });
}

void Rivivu::pedidosEnEspera(std::function<void(std::size_t)> respuesta) {
  impl_->cola->async([self = shared_from_this(), respuesta = std::move(respuesta)] {
    self->impl_->enCola.afirmar();
    respuesta(self->impl_->esperando.size());
  });
}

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
    self->impl_->enCola.afirmar();
    self->impl_->atender(self, clave, esperar, std::move(oferta));
  });
  return clave;
}

void Rivivu::retirar(const Uuid& id) {
  // The id exists only once pedirRetirable() has posted the request's task, so this task runs
  // after it and finds the request filed if it is still waiting.
  impl_->cola->async([self = shared_from_this(), id] {
    self->impl_->enCola.afirmar();
    self->impl_->retirar(id);
  });
}

void Rivivu::devolver(std::shared_ptr<const Lectura> lectura) {
  if (!lectura) return;
  impl_->cola->async([self = shared_from_this(), lectura = std::move(lectura)] {
    self->impl_->enCola.afirmar();
    self->impl_->devuelta(self, lectura);
  });
}

void Rivivu::revisar() {
  Impl& d = *impl_;
  // The handle is released when this check ends, after any download.
  std::unique_ptr<usb::Servicio> servicio = d.entorno.medidor.buscar();
  const bool presente = servicio != nullptr;
  const std::uint64_t id = presente ? d.entorno.medidor.idConexion(*servicio) : 0;

  const Impl::Decision decision = d.cola->sync([&] {
    d.enCola.afirmar();
    return d.decidir(presente, id);
  });
  if (decision.nueva) d.fallosSeguidos = 0;
  if (!decision.debida) return;

  // The download runs here, outside the queue, so the state stays readable meanwhile.
  const Monotono inicio = d.reloj.monotono();
  std::optional<Lectura> lectura;
  std::string fallo;
  std::string aviso = mensajeDeFallo(nullptr);
  Causa causa = causaDeFallo(nullptr);
  try {
    lectura = d.entorno.medidor.leer(*servicio);
  } catch (const ErrorMedidor& e) {
    fallo = e.description();
    aviso = mensajeDeFallo(&e);
    causa = causaDeFallo(&e);
  } catch (...) {
    fallo = textoDelError();
  }
  if (lectura) {
    d.exito(weak_from_this(), std::move(*lectura), inicio, d.reloj.arranque());
  } else {
    d.fracaso(fallo, aviso, causa);
  }
}

}  // namespace rq
