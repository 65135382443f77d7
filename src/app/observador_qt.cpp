#include "observador_qt.h"

#include <memory>

namespace rq {

// The shipped module's observer: the widgets' reports go nowhere.
std::unique_ptr<ObservadorQt> crearObservador() { return std::make_unique<ObservadorQt>(); }

}  // namespace rq
