// The choice of transport by interface class, the bus that walks both transports, and the HID
// transport's parsing of what hidapi's API leaves out, with every system's rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "meter/detalle/hid.h"
#include "meter/medidor.h"
#include "meter/transporte.h"

namespace rq {
namespace {

using usb::Sistema;
using usb::Transporte;

TEST(Transporte, PorSistemaClaseYOpcion) {
  struct Caso {
    Sistema sistema;
    std::int64_t clase;
    bool hidapiEnLinux;
    Transporte esperado;
  };
  const Caso casos[] = {
      {Sistema::macos, usb::claseHid, false, Transporte::hid},
      {Sistema::macos, usb::claseHid, true, Transporte::hid},
      {Sistema::macos, 0xFF, false, Transporte::libusb},
      {Sistema::windows, usb::claseHid, false, Transporte::hid},
      {Sistema::windows, 0xFF, true, Transporte::libusb},
      {Sistema::gnuLinux, usb::claseHid, false, Transporte::libusb},
      {Sistema::gnuLinux, usb::claseHid, true, Transporte::hid},
      {Sistema::gnuLinux, 0xFF, true, Transporte::libusb},
      {Sistema::gnuLinux, 0xFF, false, Transporte::libusb},
      {Sistema::windows, 0, false, Transporte::libusb},  // a class defined per interface elsewhere
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(usb::transportePara(c.sistema, c.clase, c.hidapiEnLinux), c.esperado)
        << static_cast<int>(c.sistema) << " clase " << c.clase << " opción " << c.hidapiEnLinux;
  }
}

// A bus of fixed interfaces, counting how many of its services are still alive.
struct Interfaz {
  std::int64_t numero;
  usb::Propiedad clase;
  std::uint64_t id;
};

class ServicioFijo final : public usb::Servicio {
 public:
  ServicioFijo(Interfaz i, int& vivos) : i_(std::move(i)), vivos_(vivos) { ++vivos_; }
  ~ServicioFijo() override { --vivos_; }
  usb::Propiedad propiedad(std::string_view nombre) override {
    if (nombre == "idVendor") return std::int64_t{Medidor::VID};
    if (nombre == "idProduct") return std::int64_t{Medidor::PID};
    if (nombre == "bInterfaceNumber") return i_.numero;
    if (nombre == "bInterfaceClass") return i_.clase;
    return {};
  }
  std::uint64_t idConexion() override { return i_.id; }
  std::unique_ptr<usb::Interfaz> abrir() override { return nullptr; }

 private:
  Interfaz i_;
  int& vivos_;
};

class BusFijo final : public usb::Bus {
 public:
  BusFijo(std::vector<Interfaz> interfaces, int& vivos) : interfaces_(std::move(interfaces)), vivos_(vivos) {}
  std::unique_ptr<usb::Enumeracion> enumerar() override {
    struct Walk final : usb::Enumeracion {
      std::vector<Interfaz> lista;
      int& vivos;
      std::size_t i = 0;
      Walk(std::vector<Interfaz> l, int& v) : lista(std::move(l)), vivos(v) {}
      std::unique_ptr<usb::Servicio> siguiente() override {
        return i < lista.size() ? std::make_unique<ServicioFijo>(lista[i++], vivos) : nullptr;
      }
    };
    return std::make_unique<Walk>(interfaces_, vivos_);
  }

 private:
  std::vector<Interfaz> interfaces_;
  int& vivos_;
};

bool soloHid(std::int64_t clase) { return clase == usb::claseHid; }

TEST(BusPorClase, ElHidPrimeroYLibusbSinLasInterfacesQueLeeElHid) {
  struct Caso {
    const char* nombre;
    std::vector<Interfaz> hid, libusb;
    std::uint64_t esperado;  // the found meter's id; 0: none
  };
  const std::int64_t hidC = usb::claseHid, vendedor = 0xFF;
  const Caso casos[] = {
      {"un medidor HID: lo lee el HID, libusb ya no lo muestra", {{0, hidC, 1'000'000'001}}, {{0, hidC, 1}}, 1'000'000'001},
      {"un medidor de fabricante: libusb", {}, {{0, vendedor, 7}}, 7},
      {"dos medidores HID: gana el primero", {{0, hidC, 1'000'000'001}, {0, hidC, 1'000'000'002}}, {}, 1'000'000'001},
      {"HID solo con otras interfaces: no se halla, ni por libusb", {{1, hidC, 1'000'000'003}}, {{1, hidC, 2}}, 0},
      {"HID con otras interfaces y uno de fabricante", {{1, hidC, 1'000'000'003}}, {{1, hidC, 2}, {0, vendedor, 3}}, 3},
      {"un HID que solo libusb muestra: queda para el HID", {}, {{0, hidC, 5}}, 0},
      {"una clase que no se lee: queda para libusb", {}, {{0, usb::Propiedad{std::string("3")}, 4}}, 4},
  };
  for (const Caso& c : casos) {
    int vivos = 0;
    {
      auto bus = usb::busPorClase(std::make_unique<BusFijo>(c.libusb, vivos), std::make_unique<BusFijo>(c.hid, vivos),
                                  soloHid);
      Medidor::Handle h = Medidor::buscar(*bus);
      EXPECT_EQ(h ? Medidor::idConexion(*h) : 0u, c.esperado) << c.nombre;
      EXPECT_EQ(vivos, h ? 1 : 0) << c.nombre;  // every other service released
    }
    EXPECT_EQ(vivos, 0) << c.nombre;
  }
}

TEST(BusPorClase, SinNingunTransporteNoHayRecorrido) {
  auto bus = usb::busPorClase(nullptr, nullptr, soloHid);
  EXPECT_EQ(bus->enumerar(), nullptr);
  EXPECT_FALSE(Medidor::buscar(*bus));
}

TEST(RutaHid, UbicacionDeLaRutaDelBackendDeLibusb) {
  const std::pair<const char*, std::optional<std::string>> casos[] = {
      {"1-1:1.0", "1-1"},
      {"3-2.4.1:1.0", "3-2.4.1"},
      {"1-1:1", std::nullopt},
      {"1-:1.0", std::nullopt},
      {"1-1.:1.0", std::nullopt},
      {"DevSrvsID:4294968073", std::nullopt},
      {R"(\\?\hid#vid_8e14&pid_0900#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})", std::nullopt},
      {"../1-1:1.0", std::nullopt},
  };
  for (const auto& [ruta, esperada] : casos) EXPECT_EQ(usb::hid::ubicacionLibusb(ruta), esperada) << ruta;
}

std::vector<std::uint8_t> deHex(const std::string& h) {
  std::vector<std::uint8_t> r;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) r.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return r;
}

TEST(RutaHid, TamanosDeLosEndpointsDeInterrupcion) {
  const std::string dispositivo = "1201000200000040148E0009000101020301";
  // Interface 0 HID with interrupt 0x81 IN and 0x01 OUT of 64 bytes (the emulated meter's).
  const std::string hid64 = dispositivo + "09022900010100803209040000020300000009211101000122" "1D00" +
                            "0705810340000A" "0705010340000A";
  // Interface 0 of vendor class with bulk endpoints only, then interface 1 HID with IN 8 only.
  const std::string mixto = dispositivo + "0902270002010080320904000002FF000000" "07058202400000" "07050302400000" +
                            "090401000103000000" "0705830308000A";
  struct Caso {
    const char* nombre;
    std::string descriptores;
    int interfaz;
    usb::hid::Maximos esperado;
  };
  const Caso casos[] = {
      {"HID de 64", hid64, 0, {64, 64}},
      {"bulk no cuenta", mixto, 0, {0, 0}},
      {"la otra interfaz, sin OUT", mixto, 1, {8, 0}},
      {"interfaz que no está", hid64, 2, {0, 0}},
      {"cortado en un endpoint", hid64.substr(0, hid64.size() - 6), 0, {64, 0}},
      {"largo 0: se deja de leer", dispositivo + "0004", 0, {0, 0}},
      {"nada", "", 0, {0, 0}},
  };
  for (const Caso& c : casos) EXPECT_EQ(usb::hid::maximosDe(deHex(c.descriptores), c.interfaz), c.esperado) << c.nombre;
}

TEST(FalloHid, CodigoDelTextoYSuCausaEnCadaSistema) {
  struct Caso {
    Sistema sistema;
    std::string texto;
    std::optional<std::uint32_t> estado;
    int codigo;
  };
  const Caso casos[] = {
      {Sistema::macos, "hid_open_path: failed to open IOHIDDevice from mach entry: (0xE00002E2) (iokit/common) not permitted",
       0xE00002E2, usb::codigoSinPermiso},
      {Sistema::macos, "hid_open_path: failed to open IOHIDDevice from mach entry: (0xE00002C5) (iokit/common) exclusive access and device already open",
       0xE00002C5, usb::codigoOcupado},
      {Sistema::macos, "hid_open_path: failed to open IOHIDDevice from mach entry: (0xE00002BC) (iokit/common) general error",
       0xE00002BC, usb::hid::codigoOtro},
      {Sistema::macos, "hid_open_path: device mach entry not found with the given path", std::nullopt, usb::hid::codigoOtro},
      {Sistema::windows, "open_device: (0x00000020) The process cannot access the file because it is being used by another process.",
       0x20, usb::codigoOcupado},
      {Sistema::windows, "open_device: (0x00000005) Access is denied.", 0x5, usb::codigoSinPermiso},
      {Sistema::windows, "open_device: (0x00000002) The system cannot find the file specified.", 0x2, usb::hid::codigoOtro},
      // The other system's number means nothing here.
      {Sistema::windows, "x: (0xE00002E2) y", 0xE00002E2, usb::hid::codigoOtro},
      {Sistema::macos, "x: (0x00000020) y", 0x20, usb::hid::codigoOtro},
      {Sistema::gnuLinux, "x: (0x00000005) y", 0x5, usb::hid::codigoOtro},
      {Sistema::windows, "(0x) ", std::nullopt, usb::hid::codigoOtro},
      {Sistema::windows, "(0x123", std::nullopt, usb::hid::codigoOtro},
  };
  for (const Caso& c : casos) {
    const auto estado = usb::hid::codigoEnTexto(c.texto);
    EXPECT_EQ(estado, c.estado) << c.texto;
    EXPECT_EQ(estado ? usb::hid::causaDe(c.sistema, *estado) : usb::hid::codigoOtro, c.codigo) << c.texto;
  }
  EXPECT_EQ(usb::hid::textoDeFallo(usb::codigoOcupado, "", "open_device: (0x00000020) x"),
            "otro programa está usando el dispositivo USB: open_device: (0x00000020) x");
  EXPECT_EQ(usb::hid::textoDeFallo(usb::codigoSinPermiso, "falta el permiso de Monitoreo de entrada", ""),
            "sin permiso para usar el dispositivo USB (falta el permiso de Monitoreo de entrada): hid_open_path");
}

}  // namespace
}  // namespace rq
