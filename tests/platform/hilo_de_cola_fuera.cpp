// Compiled, never run, by the queue-capability checks of tests/platform/CMakeLists.txt: with Clang's
// -Wthread-safety, state that belongs to a queue compiles only where the code asserted that it
// runs there. Without a case macro it is the allowed use and must compile; each case adds one way
// of touching the state off the queue, which must not.
#include "platform/cola.h"
#include "platform/exclusion.h"

namespace {

class Lector {
 public:
  void pedir() {
    cola_.async([this] {
      enCola_.afirmar();
      sumar();
      estado_ = 2;
    });
  }
#if defined(RQ_CASO_MIEMBRO)
  // Read off the queue: by another thread, any time.
  int estado() const { return estado_; }
#elif defined(RQ_CASO_TAREA)
  // A task that runs on the queue but never said so: a lambda is a function of its own.
  void olvidar() {
    cola_.async([this] { sumar(); });
  }
#endif

 private:
  void sumar() RQ_EN_LA_COLA(enCola_) { ++estado_; }

  rq::ColaSerial cola_{"prueba"};
  rq::HiloDeCola enCola_{cola_};
  int estado_ RQ_DE_LA_COLA(enCola_) = 0;
};

}  // namespace

void usar() { Lector().pedir(); }
