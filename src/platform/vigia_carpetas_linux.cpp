// inotify: one descriptor watching every folder, read on a thread of its own that an eventfd wakes
// to stop.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/proceso.h"
#include "platform/vigia_carpetas.h"

namespace rq {
namespace {

// A file written and closed, renamed into the folder, created, or its attributes (times) changed.
constexpr std::uint32_t kCambios = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB;

class VigiaInotify final : public VigiaCarpetas {
 public:
  VigiaInotify(int inotify, int despertar, Aviso aviso)
      : inotify_(inotify), despertar_(despertar), aviso_(std::move(aviso)), hilo_([this] { correr(); }) {}

  ~VigiaInotify() override {
    const std::uint64_t uno = 1;
    ssize_t escrito;
    do {
      escrito = ::write(despertar_, &uno, sizeof uno);
    } while (escrito < 0 && errno == EINTR);
    hilo_.join();
    ::close(inotify_);
    ::close(despertar_);
  }

 private:
  void correr() {
    proceso::nombrarEsteHilo("vigia-carpetas");
    alignas(inotify_event) char bloque[4096];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {despertar_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      // Drain what is there; the events' contents do not matter, only that something changed.
      bool alguno = false;
      for (;;) {
        const ssize_t n = ::read(inotify_, bloque, sizeof bloque);
        if (n > 0) {
          alguno = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (alguno && aviso_) aviso_();
    }
  }

  const int inotify_;
  const int despertar_;
  const Aviso aviso_;
  std::thread hilo_;
};

}  // namespace

std::unique_ptr<VigiaCarpetas> VigiaCarpetas::crear(const std::vector<archivos::Ruta>& carpetas, Aviso aviso) {
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return nullptr;
  bool alguna = false;
  for (const archivos::Ruta& carpeta : carpetas) {
    if (::inotify_add_watch(inotify, carpeta.c_str(), kCambios | IN_ONLYDIR) >= 0) alguna = true;
  }
  const int despertar = alguna ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (despertar < 0) {
    ::close(inotify);
    return nullptr;
  }
  return std::make_unique<VigiaInotify>(inotify, despertar, std::move(aviso));
}

}  // namespace rq
