#include "temporizador.h"

#include <glib.h>

#include <utility>

namespace rq::emulado {

void despues(double segundos, std::function<bool()> tarea) {
  auto* t = new std::function<bool()>(std::move(tarea));
  GSource* s = g_timeout_source_new(static_cast<guint>(segundos * 1000));
  g_source_set_callback(
      s, [](gpointer p) -> gboolean { return (*static_cast<std::function<bool()>*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
      t, [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
  g_source_attach(s, g_main_context_default());
  g_source_unref(s);
}

}  // namespace rq::emulado
