// macOS: nothing is watched yet, so an upgrade takes effect at the next login there. The
// counterpart of inotify is a kqueue with an EVFILT_VNODE filter (NOTE_WRITE on each folder's
// descriptor, opened with O_EVTONLY) or an FSEvents stream; written on paper only, as this build
// has never run on a Mac (see docs/macos.md).
#include "platform/vigia_carpetas.h"

namespace rq {

std::unique_ptr<VigiaCarpetas> VigiaCarpetas::crear(BucleEventos&, const std::vector<archivos::Ruta>&, Aviso) {
  return nullptr;
}

}  // namespace rq
