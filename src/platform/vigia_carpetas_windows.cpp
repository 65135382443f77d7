// Windows: nothing is watched. An upgrade there is the installer's: it asks the running agent to
// quit and starts the new version itself, so no folder needs watching.
#include "platform/vigia_carpetas.h"

namespace rq {

std::unique_ptr<VigiaCarpetas> VigiaCarpetas::crear(BucleEventos&, const std::vector<archivos::Ruta>&, Aviso) {
  return nullptr;
}

}  // namespace rq
