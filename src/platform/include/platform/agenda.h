// The timers of a clock: tasks waiting for their time, earliest first (timers of one instant in
// the order they were set), each with a key by which it can be taken out again before its time.
// Used by the virtual clock.
//
// Not synchronised: the clock's own lock guards it. A task taken out (run or cancelled) is handed
// back, so that the clock can run it, or let what it captured go, outside its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

namespace rq {

template <class Tiempo>
class Agenda {
 public:
  using Tarea = std::function<void()>;

  // Files `tarea` for `cuando`; returns its key (never 0).
  std::uint64_t poner(Tiempo cuando, Tarea tarea) {
    const std::uint64_t clave = ++ultima_;
    // A multimap inserts after the equal keys already there: same-instant timers keep their order.
    auto it = porTiempo_.emplace(cuando, Entrada{clave, std::move(tarea)});
    porClave_.emplace(clave, it);
    return clave;
  }

  // Takes out the timer `clave` and hands back its task; empty when no such timer waits.
  Tarea quitar(std::uint64_t clave) {
    auto it = porClave_.find(clave);
    if (it == porClave_.end()) return nullptr;
    Tarea tarea = std::move(it->second->second.tarea);
    porTiempo_.erase(it->second);
    porClave_.erase(it);
    return tarea;
  }

  bool vacia() const { return porTiempo_.empty(); }
  std::size_t size() const { return porTiempo_.size(); }
  // The earliest timer's time; only when not empty.
  Tiempo proxima() const { return porTiempo_.begin()->first; }

  // Takes out the earliest timer and hands back its task; only when not empty.
  Tarea sacarPrimera() {
    auto it = porTiempo_.begin();
    Tarea tarea = std::move(it->second.tarea);
    porClave_.erase(it->second.clave);
    porTiempo_.erase(it);
    return tarea;
  }

 private:
  struct Entrada {
    std::uint64_t clave;
    Tarea tarea;
  };
  std::multimap<Tiempo, Entrada> porTiempo_;
  std::unordered_map<std::uint64_t, typename std::multimap<Tiempo, Entrada>::iterator> porClave_;
  std::uint64_t ultima_ = 0;
};

}  // namespace rq
