// Linux: hidapi's libusb backend names a device by its place on the bus; sysfs, under that same
// name, gives its device number (new at every attachment), its descriptors and so its usbfs node.
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "meter/detalle/hechos_linux.h"
#include "meter/detalle/hid.h"

namespace rq::usb::hid {

namespace {

std::optional<int> numeroDe(const std::string& archivo) {
  std::ifstream f(archivo);
  int n = 0;
  if (f >> n) return n;
  return std::nullopt;
}

}  // namespace

Datos datosDe(const std::string& ruta, int interfaz) {
  Datos d{ruta, {}, {}};
  const auto ubicacion = ubicacionLibusb(ruta);
  if (!ubicacion) return d;
  const std::string carpeta = "/sys/bus/usb/devices/" + *ubicacion;
  const auto bus = numeroDe(carpeta + "/busnum");
  const auto numero = numeroDe(carpeta + "/devnum");
  if (bus && numero) {
    d.nodo = hechos::nodoUsbfs(*bus, *numero);
    d.clave += "@" + std::to_string(*numero);
  }
  std::ifstream f(carpeta + "/descriptors", std::ios::binary);
  const std::vector<std::uint8_t> descriptores{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  d.maximos = maximosDe(descriptores, interfaz);
  return d;
}

Fallo falloAlAbrir(const Datos& datos, const std::string& errorHidapi) {
  // The backend says nothing of why; the node does. One this user may not open is a permission
  // refusal; one that would open, of a device still there, was refused its interface: another
  // program (or a kernel driver that would not let go) holds it.
  int codigo = codigoOtro;
  if (!datos.nodo.empty()) {
    if (::access(datos.nodo.c_str(), R_OK | W_OK) == 0) {
      codigo = codigoOcupado;
    } else if (errno == EACCES || errno == EPERM) {
      codigo = codigoSinPermiso;
    }
  }
  HechosApertura hechos = hechos::hechosDe(codigo, datos.nodo);
  return {codigo, textoDeFallo(codigo, codigo == codigoOtro ? std::string() : describir(hechos), errorHidapi),
          std::move(hechos)};
}

}  // namespace rq::usb::hid
