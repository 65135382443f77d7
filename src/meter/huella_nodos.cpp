// The look at the host's USB device nodes that tells a check whether the bus may have changed
// (meter/detalle/cambios_bus.h).
#include "meter/detalle/cambios_bus.h"

#if defined(__linux__)
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#elif defined(__APPLE__) || defined(_WIN32)
#else
#error "huella_nodos.cpp: sistema no contemplado"
#endif

namespace rq::usb {

#if defined(__linux__)

namespace {

// devtmpfs makes and removes a node in a bus's folder for every device that comes and goes (a
// new device number each time), and with it the folder's modification and change times move; a
// bus that comes or goes does the same to /dev/bus/usb. Where there is no /dev/bus/usb (no USB
// yet), the nearest folder above it that exists is looked at, since it changes when that
// appears.
constexpr const char* kLugares[] = {"/dev/bus/usb", "/dev/bus", "/dev"};

// Through opendir(), which also opens the folder close-on-exec: a test's stand-in for /dev
// (umockdev) takes a plain open() there for a device node's.
DIR* abrirCarpeta(const std::string& ruta) { return ::opendir(ruta.c_str()); }

}  // namespace

struct NodosUsb::Impl {
  std::vector<DIR*> carpetas;  // open folders: the top one first
  int nivel = -1;             // which of kLugares the top one is

  ~Impl() { cerrar(); }
  void cerrar() {
    for (DIR* dir : carpetas) ::closedir(dir);
    carpetas.clear();
    nivel = -1;
  }

  void buscar() {
    cerrar();
    for (int i = 0; i < static_cast<int>(std::size(kLugares)); ++i) {
      DIR* dir = abrirCarpeta(kLugares[i]);
      if (dir == nullptr) continue;
      carpetas.push_back(dir);
      nivel = i;
      break;
    }
    if (nivel != 0) return;
    // The bus folders (001, 002, …), from a listing of its own: the kept one is only looked at.
    DIR* lista = ::opendir(kLugares[0]);
    if (lista == nullptr) return;
    while (const dirent* entrada = ::readdir(lista)) {
      if (entrada->d_name[0] == '.') continue;
      if (DIR* dir = abrirCarpeta(std::string(kLugares[0]) + "/" + entrada->d_name)) carpetas.push_back(dir);
    }
    ::closedir(lista);
  }
};

NodosUsb::NodosUsb() : impl_(std::make_unique<Impl>()) {}
NodosUsb::~NodosUsb() = default;

bool NodosUsb::mirar(bool releer, Huella& huella) {
  if (releer || impl_->nivel < 0) impl_->buscar();
  huella.assign(1, impl_->nivel);
  for (DIR* dir : impl_->carpetas) {
    struct stat datos{};
    if (::fstat(::dirfd(dir), &datos) != 0) {
      huella.push_back(-errno);
      continue;
    }
    huella.insert(huella.end(), {static_cast<std::int64_t>(datos.st_ino), static_cast<std::int64_t>(datos.st_nlink), datos.st_mtim.tv_sec,
                                 datos.st_mtim.tv_nsec, datos.st_ctim.tv_sec, datos.st_ctim.tv_nsec});
  }
  return true;
}

#elif defined(__APPLE__) || defined(_WIN32)

// No folder of device nodes to look at cheaply (the I/O registry, the device manager): every
// check walks.
struct NodosUsb::Impl {};
NodosUsb::NodosUsb() : impl_(std::make_unique<Impl>()) {}
NodosUsb::~NodosUsb() = default;
bool NodosUsb::mirar(bool, Huella&) { return false; }

#endif

}  // namespace rq::usb
