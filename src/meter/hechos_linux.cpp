#include "meter/detalle/hechos_linux.h"

#include <dirent.h>
#include <libusb.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace rq::usb::hechos {

namespace {

// The layout of "system.posix_acl_access": a 4-byte version (2), then 8-byte entries of tag (2
// bytes), permissions (2) and id (4), little-endian.
constexpr std::uint32_t kVersionAcl = 2;
constexpr std::uint16_t kAclUsuario = 0x02;  // ACL_USER: a named user

std::uint32_t leer32(std::string_view b, std::size_t en) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[en])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[en + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[en + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[en + 3])) << 24;
}

bool esNumero(const char* nombre) {
  if (*nombre == '\0') return false;
  for (const char* c = nombre; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

std::string nombreDe(const std::string& proc, const char* pid) {
  std::ifstream comm(proc + "/" + pid + "/comm");
  std::string nombre;
  std::getline(comm, nombre);
  return nombre;
}

}  // namespace

std::string nodoUsbfs(int bus, int direccion) {
  char nodo[32];
  std::snprintf(nodo, sizeof nodo, "/dev/bus/usb/%03d/%03d", bus & 0xFFF, direccion & 0xFFF);
  return nodo;
}

bool reglaInstalada(const std::vector<std::string>& carpetas, std::string_view nombre) {
  for (const std::string& carpeta : carpetas) {
    const std::string ruta = carpeta + "/" + std::string(nombre);
    struct stat enlace {};
    if (::lstat(ruta.c_str(), &enlace) != 0) continue;
    struct stat datos {};
    return ::stat(ruta.c_str(), &datos) == 0 && S_ISREG(datos.st_mode) && datos.st_size > 0;
  }
  return false;
}

std::optional<std::vector<unsigned>> usuariosDeAcl(std::string_view atributo) {
  if (atributo.size() < 4 || (atributo.size() - 4) % 8 != 0 || leer32(atributo, 0) != kVersionAcl) {
    return std::nullopt;
  }
  std::vector<unsigned> usuarios;
  for (std::size_t en = 4; en < atributo.size(); en += 8) {
    const auto etiqueta = static_cast<std::uint16_t>(leer32(atributo, en) & 0xFFFFu);
    if (etiqueta == kAclUsuario) usuarios.push_back(leer32(atributo, en + 4));
  }
  return usuarios;
}

std::optional<std::pair<int, std::string>> ocupanteDe(const std::string& ruta, int excluido,
                                                       const std::string& proc) {
  struct stat buscado {};
  if (::stat(ruta.c_str(), &buscado) != 0) return std::nullopt;
  const std::unique_ptr<DIR, int (*)(DIR*)> procesos(::opendir(proc.c_str()), ::closedir);
  if (!procesos) return std::nullopt;
  while (const dirent* proceso = ::readdir(procesos.get())) {
    if (!esNumero(proceso->d_name) || std::atoi(proceso->d_name) == excluido) continue;
    const std::string fds = proc + "/" + proceso->d_name + "/fd";
    // Another user's descriptors cannot be read: that process is passed over.
    const std::unique_ptr<DIR, int (*)(DIR*)> descriptores(::opendir(fds.c_str()), ::closedir);
    if (!descriptores) continue;
    while (const dirent* fd = ::readdir(descriptores.get())) {
      if (!esNumero(fd->d_name)) continue;
      struct stat datos {};
      if (::stat((fds + "/" + fd->d_name).c_str(), &datos) != 0) continue;
      if (datos.st_dev == buscado.st_dev && datos.st_ino == buscado.st_ino) {
        return std::pair{std::atoi(proceso->d_name), nombreDe(proc, proceso->d_name)};
      }
    }
  }
  return std::nullopt;
}

HechosApertura hechosDe(int codigo, const std::string& nodo) {
  HechosApertura hechos;
  hechos.usuario = static_cast<unsigned>(::geteuid());
  hechos.nodo = nodo;
  if (codigo == LIBUSB_ERROR_ACCESS) {
    hechos.reglaInstalada = reglaInstalada(carpetasReglas, reglaPaquete);
    struct stat datos {};
    if (::stat(nodo.c_str(), &datos) == 0) {
      hechos.duenio = static_cast<unsigned>(datos.st_uid);
      hechos.grupo = static_cast<unsigned>(datos.st_gid);
      hechos.modo = static_cast<unsigned>(datos.st_mode & 07777);
    }
    char acl[1024];
    const ssize_t n = ::getxattr(nodo.c_str(), "system.posix_acl_access", acl, sizeof acl);
    if (n >= 0) {
      hechos.usuariosAcl = usuariosDeAcl(std::string_view(acl, static_cast<std::size_t>(n)));
    } else if (errno == ENODATA) {
      hechos.usuariosAcl = std::vector<unsigned>{};  // no access list: it names nobody
    }
  } else if (codigo == LIBUSB_ERROR_BUSY) {
    if (const auto ocupante = ocupanteDe(nodo, static_cast<int>(::getpid()))) {
      hechos.pidOcupante = ocupante->first;
      hechos.ocupante = ocupante->second;
    }
  }
  return hechos;
}

}  // namespace rq::usb::hechos
