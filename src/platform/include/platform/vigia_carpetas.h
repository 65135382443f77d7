// Watching folders for files that change in them: a new file written or renamed into the folder,
// or a file's time stamps touched. One backend file per system (vigia_carpetas_linux.cpp with
// inotify; vigia_carpetas_macos.cpp, where nothing is watched yet).
//
// Threading contract: `aviso` runs on the loop of the small watchers it is given (bucle.h), once
// for each batch of changes the system reports; it must return quickly (post the work, or do a
// step that never blocks). Any thread may destroy the watcher; after the destructor returns
// `aviso` runs no more (it waits for one under way). Never destroy the watcher from inside
// `aviso`.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/archivos.h"

namespace rq {

class BucleEventos;

class VigiaCarpetas {
 public:
  using Aviso = std::function<void()>;
  virtual ~VigiaCarpetas() = default;

  // Watches those of `carpetas` that exist now. Nothing when the system offers no watching or
  // none of them can be watched: the caller then learns of no change.
  static std::unique_ptr<VigiaCarpetas> crear(BucleEventos& bucle, const std::vector<archivos::Ruta>& carpetas,
                                              Aviso aviso);
};

}  // namespace rq
