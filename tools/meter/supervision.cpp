#include "supervision.h"

#include <glib-unix.h>
#include <glib.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace rq::emulado {
namespace {

struct Ejecucion {
  GMainLoop* bucle;
  int codigo = 1;
  GPid hijo = 0;
};

// Each SIGUSR1 that arrived (standard signals that come together count once) plugs or unplugs.
gboolean alSenalUsuario(gint fd, GIOCondition, gpointer datos) {
  signalfd_siginfo info;
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) static_cast<Emulador*>(datos)->alternar();
  return G_SOURCE_CONTINUE;
}

// In the command's process, before it starts: the block of SIGUSR1 is the launcher's own. As a
// user, the capabilities that override file permissions leave the bounding set, so the command
// does not get them back when it starts (as root it would otherwise have every one). Without the
// right to drop them (not root), the process has none of them anyway.
void prepararHijo(gpointer comoUsuario) {
  const sigset_t s = senalUsuario();
  sigprocmask(SIG_UNBLOCK, &s, nullptr);
  if (comoUsuario) {
    for (int capacidad : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) prctl(PR_CAPBSET_DROP, capacidad, 0, 0, 0);
  }
}

}  // namespace

sigset_t senalUsuario() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGUSR1);
  return s;
}

int ejecutar(std::vector<std::string> comando, Emulador& emulador, bool comoUsuario) {
  const sigset_t usuario = senalUsuario();
  const int fdSenal = signalfd(-1, &usuario, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fdSenal < 0) {
    std::perror("rq-medidor-emulado: signalfd");
    return 125;
  }
  const guint fuenteSenal = g_unix_fd_add(fdSenal, G_IO_IN, alSenalUsuario, &emulador);
  const auto cerrarSenal = [&] {
    g_source_remove(fuenteSenal);
    close(fdSenal);
  };

  Ejecucion ej{g_main_loop_new(nullptr, FALSE)};
  std::vector<char*> args;
  for (std::string& a : comando) args.push_back(a.data());
  args.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, args.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_CHILD_INHERITS_STDIN),
                     prepararHijo, comoUsuario ? &ej : nullptr, &ej.hijo, &error)) {
    std::fprintf(stderr, "rq-medidor-emulado: no se pudo ejecutar %s: %s\n", args[0], error->message);
    g_error_free(error);
    g_main_loop_unref(ej.bucle);
    cerrarSenal();
    return 127;
  }
  g_child_watch_add(
      ej.hijo,
      [](GPid pid, gint estado, gpointer p) {
        auto* e = static_cast<Ejecucion*>(p);
        e->codigo = WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
        g_spawn_close_pid(pid);
        g_main_loop_quit(e->bucle);
      },
      &ej);
  auto reenviar = [](gpointer p) -> gboolean {
    kill(static_cast<Ejecucion*>(p)->hijo, SIGTERM);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, reenviar, &ej);
  g_unix_signal_add(SIGINT, reenviar, &ej);
  g_main_loop_run(ej.bucle);
  g_main_loop_unref(ej.bucle);
  cerrarSenal();
  return ej.codigo;
}

}  // namespace rq::emulado
