// inotify: one descriptor watching every folder, read on the loop of the small watchers through an
// Asio stream descriptor.
#include <sys/inotify.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/bucle.h"
#include "platform/exclusion.h"
#include "platform/vigia_carpetas.h"

namespace rq {
namespace {

// A file written and closed, renamed into the folder, created, or its attributes (times) changed.
constexpr std::uint32_t kCambios = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB;

// What the loop holds: the descriptor, and the notice that the watcher's destructor takes away.
struct Inotify {
  Inotify(asio::io_context& contexto, int fd, VigiaCarpetas::Aviso a) : descriptor(contexto, fd), aviso(std::move(a)) {}
  asio::posix::stream_descriptor descriptor;
  Exclusion mutex;  // held while the notice runs: the destructor waits for one under way
  VigiaCarpetas::Aviso aviso RQ_GUARDADO_POR(mutex);

  // On the loop: waits until the descriptor has events, drains them and gives one notice.
  static void esperar(std::shared_ptr<Inotify> yo) {
    yo->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [yo](const asio::error_code& error) {
      if (error) return;  // closed
      // The events' contents do not matter, only that something changed.
      alignas(inotify_event) char bloque[4096];
      bool alguno = false;
      for (;;) {
        const ssize_t n = ::read(yo->descriptor.native_handle(), bloque, sizeof bloque);
        if (n > 0) {
          alguno = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (alguno) {
        Cerrojo cerrojo(yo->mutex);
        if (yo->aviso) yo->aviso();
      }
      esperar(yo);
    });
  }
};

class VigiaInotify final : public VigiaCarpetas {
 public:
  explicit VigiaInotify(std::shared_ptr<Inotify> inotify) : inotify_(std::move(inotify)) {
    asio::post(inotify_->descriptor.get_executor(), [inotify = inotify_] { Inotify::esperar(inotify); });
  }

  ~VigiaInotify() override {
    {
      Cerrojo cerrojo(inotify_->mutex);
      inotify_->aviso = nullptr;
    }
    // The descriptor is the loop's to close.
    asio::post(inotify_->descriptor.get_executor(), [inotify = inotify_] {
      asio::error_code error;
      inotify->descriptor.close(error);
    });
  }

 private:
  const std::shared_ptr<Inotify> inotify_;
};

}  // namespace

std::unique_ptr<VigiaCarpetas> VigiaCarpetas::crear(BucleEventos& bucle, const std::vector<archivos::Ruta>& carpetas,
                                                    Aviso aviso) {
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return nullptr;
  bool alguna = false;
  for (const archivos::Ruta& carpeta : carpetas) {
    if (::inotify_add_watch(inotify, carpeta.c_str(), kCambios | IN_ONLYDIR) >= 0) alguna = true;
  }
  if (!alguna) {
    ::close(inotify);
    return nullptr;
  }
  return std::make_unique<VigiaInotify>(std::make_shared<Inotify>(bucle.contexto(), inotify, std::move(aviso)));
}

}  // namespace rq
