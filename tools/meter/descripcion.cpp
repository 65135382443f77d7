#include "descripcion.h"

#include <cstdint>
#include <cstdio>

#include "meter/protocolo.h"

namespace rq::emulado {
namespace {

// Four lower-case hex digits, as sysfs and udev write USB numbers.
std::string hex4(unsigned valor) {
  char t[8];
  std::snprintf(t, sizeof t, "%04x", valor & 0xFFFF);
  return t;
}

}  // namespace

int siguienteNumero(int anterior, const std::set<int>& enUso) {
  int n = anterior;
  for (int i = 0; i < 127; ++i) {
    n = n % 127 + 1;
    if (!enUso.contains(n)) return n;
  }
  return -1;
}

std::string describir(int numero, unsigned maxPaquete, bool bulk) {
  const unsigned mps = maxPaquete;
  char m[8];
  std::snprintf(m, sizeof m, "%02X%02X", mps & 0xFF, (mps >> 8) & 0xFF);
  // Bulk: the first IN and OUT addresses the host tries; HID: the second ones, so both ends of
  // the host's preference lists are walked.
  using rq::protocolo::direccionesEntrada, rq::protocolo::direccionesSalida;
  const auto endpoint = [&](std::uint8_t direccion, const char* tipoEIntervalo) {
    char e[32];
    std::snprintf(e, sizeof e, "0705%02X%.2s%s%.2s", direccion, tipoEIntervalo, m, tipoEIntervalo + 2);
    return std::string(e);
  };
  std::string interfaz, endpoints;
  int total = 9 + 9 + 7 + 7;
  if (bulk) {
    interfaz = "0904000002FF000000";
    endpoints = endpoint(direccionesEntrada[0], "0200") + endpoint(direccionesSalida[0], "0200");
  } else {
    interfaz = "090400000203000000";
    interfaz += "092111010001221D00";
    total += 9;
    endpoints = endpoint(direccionesEntrada[1], "030A") + endpoint(direccionesSalida[1], "030A");
  }
  char config[32];
  std::snprintf(config, sizeof config, "0902%02X%02X0101008032", total & 0xFF, (total >> 8) & 0xFF);
  char dispositivo[48];
  std::snprintf(dispositivo, sizeof dispositivo, "12010002000000%02X%02X%02X%02X%02X000101020301", 0x40,
                rq::protocolo::idVendor & 0xFF, rq::protocolo::idVendor >> 8, rq::protocolo::idProducto & 0xFF,
                rq::protocolo::idProducto >> 8);
  const std::string descriptores = std::string(dispositivo) + config + interfaz + endpoints;
  char digitos[8];
  std::snprintf(digitos, sizeof digitos, "%03d", numero);
  std::string d;
  d += std::string("P: ") + (rutaSysfs + std::char_traits<char>::length("/sys")) + "\n";
  d += std::string("N: bus/usb/001/") + digitos + "\n";
  d += "E: BUSNUM=001\n";
  d += std::string("E: DEVNUM=") + digitos + "\n";
  d += std::string("E: DEVNAME=/dev/bus/usb/001/") + digitos + "\n";
  d += "E: DEVTYPE=usb_device\n";
  d += "E: DRIVER=usb\n";
  d += "E: SUBSYSTEM=usb\n";
  d += "E: MAJOR=189\n";
  d += "E: MINOR=" + std::to_string(numero - 1) + "\n";
  d += "E: ID_VENDOR_ID=" + hex4(rq::protocolo::idVendor) + "\n";
  d += "E: ID_MODEL_ID=" + hex4(rq::protocolo::idProducto) + "\n";
  d += "A: busnum=1\\n\n";
  d += "A: devnum=" + std::to_string(numero) + "\\n\n";
  d += "A: dev=189:" + std::to_string(numero - 1) + "\\n\n";
  d += "A: idVendor=" + hex4(rq::protocolo::idVendor) + "\\n\n";
  d += "A: idProduct=" + hex4(rq::protocolo::idProducto) + "\\n\n";
  d += "A: bConfigurationValue=1\\n\n";
  d += "A: bNumConfigurations=1\\n\n";
  d += "A: bNumInterfaces= 1\\n\n";
  d += "A: speed=12\\n\n";
  d += "H: descriptors=" + descriptores + "\n";
  return d;
}

}  // namespace rq::emulado
