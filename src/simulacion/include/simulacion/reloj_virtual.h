// A clock that only moves when told to, so tests never wait for real durations. Test machinery:
// the tests and the development agent link it, the agent never does.
//
// Time moves in two ways. avanzar() moves it by a given amount, firing due timers in order on
// the calling thread. With autoAvance on, a thread that waits or sleeps on this clock moves it
// itself, straight to its own deadline or to the next timer, whichever comes first; it does so
// only while no activity is marked busy (see Ocupado), so work already under way on other
// threads (a simulated device completing a transfer) is always seen before time jumps.
//
// The three clocks move together, except in the two steps real computers take: ajustarPared()
// sets the wall clock forward or back (by hand, or by the network) and leaves the others alone;
// suspender() is a sleeping computer: wall and boot time go on, monotonic time stands still, so
// no timer fires and no wait ends on its account.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/agenda.h"
#include "platform/exclusion.h"
#include "platform/reloj.h"

namespace rq {

class RelojVirtual final : public Reloj {
 public:
  // The wall clock starts at `inicio` and moves together with the monotonic clock.
  explicit RelojVirtual(Instante inicio = instanteInicial());
  ~RelojVirtual() override;

  Instante ahora() override;
  Monotono monotono() override;
  Arranque arranque() override;
  Diferida programar(double segundos, std::function<void()> tarea) override;
  bool esperar(Senal& senal, double segundos) override;
  void dormir(double segundos) override;

  // Moves time forward by `segundos`, running every timer that falls due, in time order.
  void avanzar(double segundos);
  // Runs the timers already due without moving time.
  void avanzar() { avanzar(0.0); }
  // Steps the wall clock by `segundos` (negative: back); monotonic and boot time stay.
  void ajustarPared(double segundos);
  // The computer sleeps for `segundos`: wall and boot time move, monotonic time does not.
  void suspender(double segundos);
  void autoAvance(bool activo);
  // Seconds of virtual monotonic time since the clock was made.
  double transcurrido();
  // How many timers are waiting to fire.
  std::size_t pendientes();

  // Marks work in progress: while one exists, waiting threads do not move time themselves.
  class Ocupado {
   public:
    explicit Ocupado(RelojVirtual& reloj);
    ~Ocupado();
    Ocupado(const Ocupado&) = delete;
    Ocupado& operator=(const Ocupado&) = delete;

   private:
    RelojVirtual& reloj_;
  };

  static Instante instanteInicial();  // 2026-03-02T12:00:00Z

 private:
  class Cancelador;
  void avanzarHasta(double objetivo) RQ_REQUIERE(mutex_);
  void cancelar(std::uint64_t clave);
  double proximoPaso(double limite) RQ_REQUIERE(mutex_);

  // Leaf lock: timers run without it, and waits poll their signal without it.
  Exclusion mutex_;
  std::condition_variable cambio_;
  const Instante inicio_;
  double ahora_ RQ_GUARDADO_POR(mutex_) = 0.0;    // monotonic seconds since the start
  double pared_ RQ_GUARDADO_POR(mutex_) = 0.0;    // wall-clock steps, in seconds
  double dormido_ RQ_GUARDADO_POR(mutex_) = 0.0;  // seconds asleep
  Agenda<double> timers_ RQ_GUARDADO_POR(mutex_);
  int ocupados_ RQ_GUARDADO_POR(mutex_) = 0;
  bool autoAvance_ RQ_GUARDADO_POR(mutex_) = false;
  // What the handles of this clock's timers reach it through; gone before the clock is.
  std::shared_ptr<Cancelador> cancelador_;
};

}  // namespace rq
