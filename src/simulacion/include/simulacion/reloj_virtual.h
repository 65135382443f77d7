// A clock that only moves when told to, so tests never wait for real durations. Test machinery:
// the tests and the development agent link it, the agent never does.
//
// Time moves in two ways. avanzar() moves it by a given amount, firing due timers in order on
// the calling thread. With autoAvance on, a thread that waits or sleeps on this clock moves it
// itself, straight to its own deadline or to the next timer, whichever comes first; it does so
// only while no activity is marked busy (see Ocupado), so work already under way on other
// threads (a simulated device completing a transfer) is always seen before time jumps.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

#include "platform/reloj.h"

namespace rq {

class RelojVirtual final : public Reloj {
 public:
  // The wall clock starts at `inicio` and moves together with the monotonic clock.
  explicit RelojVirtual(Instante inicio = instanteInicial());
  ~RelojVirtual() override;

  Instante ahora() override;
  Monotono monotono() override;
  void programar(double segundos, std::function<void()> tarea) override;
  bool esperar(Senal& senal, double segundos) override;
  void dormir(double segundos) override;

  // Moves time forward by `segundos`, running every timer that falls due, in time order.
  void avanzar(double segundos);
  // Runs the timers already due without moving time.
  void avanzar() { avanzar(0.0); }
  void autoAvance(bool activo);
  // Seconds of virtual time since the clock was made.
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
  void avanzarHasta(double objetivo, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable cambio_;
  const Instante inicio_;
  double ahora_ = 0.0;  // seconds since the start
  std::multimap<double, std::function<void()>> timers_;
  int ocupados_ = 0;
  bool autoAvance_ = false;
};

}  // namespace rq
