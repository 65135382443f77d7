// The libusb transport, unmodified, against the meter that rq-medidor-emulado presents on an
// emulated USB bus. Each scenario runs as its own process under the launcher, with the options
// that give the meter its behaviour (see tests/meter/CMakeLists.txt); outside the launcher these
// tests skip. Built with RQ_PRUEBA_HID=1, the same scenarios run through the HID transport
// (hidapi's libusb backend) instead; where the two differ in what the meter sees or in their
// texts, the test says so.
//
// Waits run on a clock five times faster than real time, so a 3 s silence costs 0.6 s.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "meter/medidor.h"
#include "meter/protocolo.h"
#include "meter/usb_libusb.h"
#include "meter/usb_sistema.h"
#if RQ_PRUEBA_HID
#include "meter/usb_hid.h"
#endif
#include "platform/error.h"
#include "platform/senal.h"
#include "simulacion/reloj_virtual.h"

#if defined(__SANITIZE_THREAD__)
// libusb is not built for ThreadSanitizer: its device references are counted with atomics that
// the sanitizer cannot see, so a device freed by the event thread after an enumeration here has
// let it go looks like a race. Our code is still checked; libusb's is not ours to check.
extern "C" const char* __tsan_default_suppressions() { return "race:libusb-1.0.so\nrace:libhidapi-libusb.so\n"; }
#endif

namespace rq {
namespace {

constexpr double factor = 5.0;

#if RQ_PRUEBA_HID
constexpr bool hid = true;
constexpr std::uint64_t idsHidDesde = usb::primeraConexionHid;
std::unique_ptr<usb::Bus> nuevoBus(Reloj& reloj) { return usb::busHid(reloj); }
constexpr double margenEnvio() { return usb::margenEnvioHid; }
#else
constexpr bool hid = false;
constexpr std::uint64_t idsHidDesde = 1'000'000'001;
std::unique_ptr<usb::Bus> nuevoBus(Reloj& reloj) { return usb::busLibusb(reloj); }
constexpr double margenEnvio() { return usb::margenEnvio; }
#endif

// Real time, sped up: every duration asked for is divided by `factor`. The emulated meter runs in
// real time, so the speed-up eats the margins of the download's waits: at 5 the shortest of them
// (the drain's 0.25 s for the next stale packet) is still 50 ms of real time, enough for a loaded
// machine running the sanitizer builds in parallel to hand over the next packet.
class RelojRapido final : public Reloj {
 public:
  Instante ahora() override { return relojReal().ahora(); }
  Monotono monotono() override {
    const auto real = std::chrono::steady_clock::now() - origen_;
    return origen_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(real * factor);
  }
  Arranque arranque() override {
    const auto real = RelojDeArranque::now() - origenArranque_;
    return origenArranque_ + std::chrono::duration_cast<RelojDeArranque::duration>(real * factor);
  }
  Diferida programar(double segundos, std::function<void()> tarea) override {
    return relojReal().programar(segundos / factor, std::move(tarea));
  }
  bool esperar(Senal& senal, double segundos) override { return relojReal().esperar(senal, segundos / factor); }
  void dormir(double segundos) override { relojReal().dormir(segundos / factor); }

 private:
  const Monotono origen_ = std::chrono::steady_clock::now();
  const Arranque origenArranque_ = RelojDeArranque::now();
};

std::vector<std::uint8_t> registrosEmulados(std::size_t n) {
  std::vector<std::uint8_t> r;
  for (std::size_t i = 0; i + 2 < n; ++i) r.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
  r.push_back(0x03);
  r.push_back(0x04);
  return r;
}

std::vector<std::uint8_t> leerArchivo(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void escribirArchivo(const std::filesystem::path& ruta, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << ruta;
}

// Not a scenario: writes the records files that the launcher is given (see CMakeLists.txt) into
// the folder named by RQ_ARCHIVOS_REGISTROS.
TEST(ArchivosDeRegistros, Preparar) {
  const char* carpeta = std::getenv("RQ_ARCHIVOS_REGISTROS");
  if (!carpeta) GTEST_SKIP() << "solo prepara los archivos de las pruebas con el medidor emulado";
  std::filesystem::create_directories(carpeta);
  // Every byte value, 0x00 and 0x80-0xFF included, in an order where 0x03 is never followed by
  // 0x04, so that only the end mark ends the records; 1000 bytes, not a whole number of packets.
  std::vector<std::uint8_t> r;
  for (unsigned i = 0; i < 998; ++i) r.push_back(static_cast<std::uint8_t>(i * 37 % 256));
  escribirArchivo(std::filesystem::path(carpeta) / "sin_marca.bin", r);
  r.insert(r.end(), {0x03, 0x04});
  escribirArchivo(std::filesystem::path(carpeta) / "lectura.bin", r);
  std::vector<std::uint8_t> grande((1u << 20) - 1, 0x55);
  grande.insert(grande.end(), {0x03, 0x04});
  escribirArchivo(std::filesystem::path(carpeta) / "grande.bin", grande);
}

class Emulado : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ruta = std::getenv("RQ_MEDIDOR_EMULADO_EVENTOS");
    if (!ruta) GTEST_SKIP() << "sin medidor emulado: corre bajo rq-medidor-emulado";
    eventos_ = ruta;
    bus_ = nuevoBus(relojReal());
  }

  // The meter's handle, waiting up to 3 s of real time for it to (re)appear; with `otraQue`, only
  // an attachment with another connection id than that one counts.
  Medidor::Handle esperarMedidor(std::uint64_t otraQue = 0) {
    for (int i = 0; i < 300; ++i) {
      if (auto h = Medidor::buscar(*bus_); h && (otraQue == 0 || Medidor::idConexion(*h) != otraQue)) return h;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  // Waits up to 3 s of real time for the launcher to have logged `n` events starting with `prefijo`.
  bool esperarEventos(const std::string& prefijo, int n) {
    for (int i = 0; i < 300; ++i) {
      if (contar(prefijo) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Unplugs the meter with the launcher's SIGUSR1 and plugs it in again with another: the
  // attachment id it had, and the handle of the one that came back (empty when none did).
  std::pair<std::uint64_t, Medidor::Handle> reenchufarConSenal() {
    auto h = esperarMedidor();
    if (!h) return {0, nullptr};
    const std::uint64_t id = Medidor::idConexion(*h);
    h.reset();
    if (kill(getppid(), SIGUSR1) != 0 || !esperarAusencia() || kill(getppid(), SIGUSR1) != 0) return {id, nullptr};
    return {id, esperarMedidor()};
  }

  bool esperarAusencia() {
    for (int i = 0; i < 300; ++i) {
      if (!Medidor::buscar(*bus_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::vector<std::string> eventos() const {
    std::ifstream f(eventos_);
    std::vector<std::string> r;
    for (std::string linea; std::getline(f, linea);) r.push_back(linea);
    return r;
  }

  int contar(const std::string& prefijo) const {
    int n = 0;
    for (const std::string& e : eventos()) n += e.rfind(prefijo, 0) == 0;
    return n;
  }

  std::string fallo(usb::Servicio& s) {
    try {
      Medidor::leer(s, reloj_);
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  RelojRapido reloj_;
  std::string eventos_;
  std::unique_ptr<usb::Bus> bus_;
};

// --serie XQ-77 --bytes-registros 300
TEST_F(Emulado, LecturaCompleta) {
  auto h = esperarMedidor();
  ASSERT_TRUE(h);
  const std::uint64_t id = Medidor::idConexion(*h);
  EXPECT_NE(id, 0u);
  // The HID transport's ids are its own, apart from libusb's.
  EXPECT_EQ(id >= idsHidDesde, hid);
  EXPECT_EQ(h->propiedad("bInterfaceClass"), usb::Propiedad{std::int64_t{3}});
  EXPECT_EQ(Medidor::idConexion(*esperarMedidor()), id);

  const Lectura l = Medidor::leer(*h, reloj_);
  EXPECT_EQ(l.serie, "XQ-77");
  EXPECT_EQ(l.registros, registrosEmulados(300));

  // Both drains waited in vain and had their read cancelled (hidapi keeps one read of its own
  // pending all along instead); the commands went out as 64-byte packets (the output report
  // without its ID); the interface was claimed once and released.
  if (!hid) {
    EXPECT_EQ(contar("descarte"), 2);
  }
  EXPECT_EQ(contar("abrir"), 1);
  EXPECT_EQ(contar("cerrar"), 1);
  const std::string ceros(124, '0');
  EXPECT_EQ(contar("envio 0158" + ceros), 1);
  EXPECT_EQ(contar("envio 0105" + ceros), 1);
  EXPECT_EQ(Medidor::idConexion(*esperarMedidor()), id);
}

// --bulk --max-paquete 8 --bytes-registros 100 --basura --serie AB12 (a serial number that fits one packet)
TEST_F(Emulado, PaquetesChicosYBytesViejos) {
  auto h = esperarMedidor();
  ASSERT_TRUE(h);
  // libusb's table has this meter of vendor class (--bulk), the HID transport's of HID class.
  EXPECT_EQ(h->propiedad("bInterfaceClass"), usb::Propiedad{std::int64_t{hid ? 3 : 0xFF}});
  const Lectura l = Medidor::leer(*h, reloj_);
  EXPECT_EQ(l.serie, "AB12");
  EXPECT_EQ(l.registros, registrosEmulados(100));
  EXPECT_EQ(contar("envio 0158000000000000"), 1);
}

// The agent's own bus (usb_sistema.h), with the meter in HID mode or with --bulk: one walk shows
// it once, through the transport that its class and the build pick (the HID transport only for
// HID class in a build with RQ_HIDAPI), and it reads.
TEST_F(Emulado, ElBusDelAgenteLoMuestraUnaVez) {
  auto bus = usb::busDelSistema();
  const auto es = [](usb::Servicio& s, const char* nombre, std::int64_t valor) {
    return s.propiedad(nombre) == usb::Propiedad{valor};
  };
  auto medidores = [&] {
    int n = 0;
    auto e = bus->enumerar();
    while (auto s = e ? e->siguiente() : nullptr)
      n += es(*s, "idVendor", Medidor::VID) && es(*s, "idProduct", Medidor::PID) && es(*s, "bInterfaceNumber", 0);
    return n;
  };
  Medidor::Handle h;
  for (int i = 0; i < 300 && !(h = Medidor::buscar(*bus)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(h);
  EXPECT_EQ(medidores(), 1);
  const bool claseHid = es(*h, "bInterfaceClass", 3);
  EXPECT_EQ(Medidor::idConexion(*h) >= idsHidDesde, hid && claseHid);
  EXPECT_EQ(Medidor::leer(*h, reloj_).registros, registrosEmulados(600));
}

// --mudo
TEST_F(Emulado, MedidorQueNuncaResponde) {
  auto h = esperarMedidor();
  ASSERT_TRUE(h);
  const Monotono inicio = reloj_.monotono();
  EXPECT_EQ(fallo(*h), "el medidor no respondió");
  const double segundos = segundosEntre(inicio, reloj_.monotono());
  EXPECT_GE(segundos, 3.25);
  EXPECT_LT(segundos, 6.0);
  if (!hid) {
    EXPECT_EQ(contar("descarte"), 2);  // the drain and the serial-number wait
  }
  EXPECT_EQ(contar("cerrar"), 1);
}

// --bytes-registros 600 --cortar-registros 200 --reenchufar-tras 0.3
TEST_F(Emulado, DesconexionDuranteLosRegistrosYReconexion) {
  auto h = esperarMedidor();
  ASSERT_TRUE(h);
  const std::uint64_t id = Medidor::idConexion(*h);
  EXPECT_EQ(fallo(*h), "la lectura se cortó (200 bytes)");
  h.reset();
  EXPECT_TRUE(esperarAusencia());

  auto otra = esperarMedidor();
  ASSERT_TRUE(otra);
  EXPECT_NE(Medidor::idConexion(*otra), id);
  EXPECT_NE(Medidor::idConexion(*otra), 0u);
  const Lectura l = Medidor::leer(*otra, reloj_);
  EXPECT_EQ(l.registros, registrosEmulados(600));
}

// --registros lectura.bin --serie ARCH-1 (RQ_REGISTROS_ARCHIVO names the same file)
TEST_F(Emulado, RegistrosDeUnArchivo) {
  const char* ruta = std::getenv("RQ_REGISTROS_ARCHIVO");
  ASSERT_NE(ruta, nullptr);
  const std::vector<std::uint8_t> esperados = leerArchivo(ruta);
  ASSERT_EQ(esperados.size(), 1000u);
  auto h = esperarMedidor();
  ASSERT_TRUE(h);
  const Lectura l = Medidor::leer(*h, reloj_);
  EXPECT_EQ(l.serie, "ARCH-1");
  EXPECT_EQ(l.registros, esperados);
}

// (no options) SIGUSR1 to the launcher unplugs the meter, the next one plugs it back in as a new
// attachment, which reads like the first.
TEST_F(Emulado, ReenchufeConSenal) {
  const auto [id, otra] = reenchufarConSenal();
  ASSERT_TRUE(otra);
  EXPECT_NE(Medidor::idConexion(*otra), id);
  EXPECT_EQ(Medidor::leer(*otra, reloj_).registros, registrosEmulados(600));
  EXPECT_EQ(contar("senal"), 2);
  EXPECT_EQ(contar("desconexion"), 1);
  EXPECT_EQ(contar("conexion 6"), 1);
}

// --misma-direccion: the meter comes back on the same bus, port and device number, as macOS may
// give it; it is a new attachment all the same, so the reader reads it again.
TEST_F(Emulado, ReenchufeEnLaMismaDireccion) {
  const auto [id, otra] = reenchufarConSenal();
  ASSERT_TRUE(otra);
  ASSERT_TRUE(esperarEventos("conexion 5", 2)) << "the same device number again";
  EXPECT_NE(Medidor::idConexion(*otra), id);
  EXPECT_NE(Medidor::idConexion(*otra), 0u);
  EXPECT_EQ(Medidor::leer(*otra, reloj_).registros, registrosEmulados(600));
}

// (no options) Long after the last change, when a check no longer walks the bus by itself, a
// re-plug between two checks is still seen at once, as a new attachment: what the node folders
// show is enough. The bus's clock stands still, so no periodic walk can be what found it.
TEST_F(Emulado, ElReenchufeSeVeAunqueElBusNoCambiaraHaceRato) {
  RelojVirtual quieto;
  const std::unique_ptr<usb::Bus> bus = nuevoBus(quieto);
  const auto buscar = [&] {
    std::uint64_t id = 0;
    // libusb hears of the new node a moment after it appears: a few checks at most.
    for (int i = 0; i < 300 && id == 0; ++i) {
      if (auto h = Medidor::buscar(*bus)) id = Medidor::idConexion(*h);
      if (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return id;
  };
  const std::uint64_t antes = buscar();
  ASSERT_NE(antes, 0u);
  quieto.avanzar(60.0);
  ASSERT_EQ(buscar(), antes);  // the walk that ends the quiet spell
  quieto.avanzar(0.5);
  ASSERT_EQ(buscar(), antes);  // from the last walk's photo
  ASSERT_EQ(kill(getppid(), SIGUSR1), 0);
  ASSERT_TRUE(esperarEventos("desconexion", 1));
  ASSERT_EQ(kill(getppid(), SIGUSR1), 0);
  ASSERT_TRUE(esperarEventos("conexion 6", 1));
  std::uint64_t despues = antes;
  for (int i = 0; i < 300 && (despues == antes || despues == 0); ++i) {
    despues = buscar();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(despues, antes);
  EXPECT_NE(despues, 0u);
}

// --fallos 1
TEST_F(Emulado, FallaLaPrimeraVezYLuegoLee) {
  auto h = esperarMedidor();
  ASSERT_TRUE(h);
  EXPECT_EQ(fallo(*h), "el medidor no respondió");
  EXPECT_EQ(fallo(*h), "ok");
  EXPECT_EQ(contar("abrir"), 2);
  EXPECT_EQ(contar("cerrar"), 2);
}

// --desenchufar-tras 2.5 --reenchufar-tras 0.2 --fallos 1: the meter goes away 2.5 s after every
// attachment, comes back 0.2 s after every unplugging, and leaves the first serial-number command
// of every attachment unanswered. The host is not asked to catch the 0.2 s without a meter (on a
// loaded machine its hotplug thread may take the removal and the new arrival together; the tests
// with one unplugging check that the absence is seen): each unplugging is taken from the
// launcher's log, and what follows it must be a new attachment.
TEST_F(Emulado, DesenchufaYReenchufaEnCadaEnchufada) {
  std::uint64_t anterior = 0;
  for (int vez = 0; vez < 2; ++vez) {
    auto h = esperarMedidor(anterior);
    ASSERT_TRUE(h) << vez;
    anterior = Medidor::idConexion(*h);
    EXPECT_EQ(fallo(*h), "el medidor no respondió") << vez;
    EXPECT_EQ(fallo(*h), "ok") << vez;
    h.reset();
    EXPECT_TRUE(esperarEventos("desconexion", vez + 1)) << vez;
  }
  EXPECT_TRUE(esperarEventos("conexion ", 3));  // and back once more after the second unplugging
}

// --falla-al-abrir permiso|ocupado (RQ_FALLA_AL_ABRIR says which): opening the interface fails with
// libusb's access error (open() of the node refused with EACCES) or busy error (the claim refused
// with EBUSY), carrying what the backend found out about the node through the same file calls
// the kernel's node would answer; the download fails as noAbre with that text and those facts.
TEST_F(Emulado, AperturaQueFalla) {
  const std::string falla = std::getenv("RQ_FALLA_AL_ABRIR") ? std::getenv("RQ_FALLA_AL_ABRIR") : "";
  ASSERT_TRUE(falla == "permiso" || falla == "ocupado") << falla;
  const bool permiso = falla == "permiso";
  auto h = esperarMedidor();
  ASSERT_TRUE(h);
  std::string texto;
  try {
    h->abrir();
    FAIL() << "la apertura debió fallar";
  } catch (const usb::ErrorApertura& e) {
    EXPECT_EQ(e.dominio(), "usb");
    EXPECT_EQ(e.codigo(), permiso ? usb::codigoSinPermiso : usb::codigoOcupado);
    texto = e.descripcion();
    const HechosApertura& hechos = e.hechos();
    EXPECT_EQ(hechos.nodo, "/dev/bus/usb/001/005");
    if (permiso) {
      // The launcher took every permission from the node, and the node has no access list.
      EXPECT_EQ(hechos.modo, 0u);
      EXPECT_EQ(hechos.duenio, static_cast<unsigned>(::geteuid()));
      EXPECT_EQ(hechos.usuariosAcl, std::vector<unsigned>{});
      EXPECT_TRUE(hechos.reglaInstalada.has_value());  // this machine's own rules folders decide
      EXPECT_TRUE(texto.starts_with("sin permiso para usar el dispositivo USB (/dev/bus/usb/001/005: dueño " +
                                    std::to_string(::geteuid()) + ", grupo ")) << texto;
      EXPECT_NE(texto.find(", modo 0000, sin usuarios en su ACL; "), std::string::npos) << texto;
      EXPECT_TRUE(texto.ends_with(hid ? "): hid_open_path" : "): LIBUSB_ERROR_ACCESS")) << texto;
    } else {
      // Nothing else has the node open.
      EXPECT_EQ(hechos.ocupante, std::nullopt);
      EXPECT_EQ(texto, std::string("otro programa está usando el dispositivo USB: ") +
                           (hid ? "hid_open_path" : "LIBUSB_ERROR_BUSY"));
    }
  }
  EXPECT_EQ(fallo(*h), "no se pudo abrir el medidor (" + texto + ")");
  EXPECT_EQ(contar("abrir"), 0);
}

// --envio-colgado: the meter never takes a packet and a cancelled send never ends, as with a host
// controller that does not give the transfer back. The send still fails, once its waits (on a
// clock the test drives, so no real time passes) are over: libusb's own time-out and a margin,
// then the cancel's (the HID transport: its own wait for hidapi, whose send is then still under
// way). Unplugged, the meter ends the transfer at last, and closing the interface frees it with
// libusb's own share of it (the sanitizer build would see a leak otherwise).
TEST_F(Emulado, EnvioQueNiCanceladoTermina) {
  RelojVirtual reloj;
  reloj.autoAvance(true);
  bus_ = nuevoBus(reloj);
  auto h = esperarMedidor();
  ASSERT_TRUE(h);
  auto interfaz = h->abrir();
  std::unique_ptr<usb::Tubo> salida;
  for (std::uint8_t d : protocolo::direccionesSalida)
    if (!salida) salida = interfaz->tubo(d);
  ASSERT_TRUE(salida);
  try {
    salida->enviar(protocolo::paquete(std::vector<std::uint8_t>{protocolo::comandoSerie}));
    FAIL() << "el envío debió fallar";
  } catch (const Error& e) {
    EXPECT_EQ(e.dominio(), "usb");
    EXPECT_EQ(e.descripcion(), hid ? "el dispositivo HID no terminó el envío a tiempo"
                                   : "el dispositivo USB no terminó el envío ni al cancelarlo (LIBUSB_ERROR_TIMEOUT)");
  }
  const double esperado = hid ? usb::esperaMaximaEnvio + margenEnvio()
                              : usb::esperaMaximaEnvio + usb::margenEnvio + usb::esperaCancelacionEnvio;
  EXPECT_DOUBLE_EQ(reloj.transcurrido(), esperado);
  // hidapi sends from a thread of its own and cancels after its own second of real time.
  EXPECT_TRUE(esperarEventos("envio retenido", 1));
  EXPECT_TRUE(esperarEventos("descarte retenido", 1));
  EXPECT_EQ(contar("envio retenido"), 1);
  // From here the clock stands still: closing waits for the unplugged meter's completion itself.
  reloj.autoAvance(false);
  ASSERT_EQ(kill(getppid(), SIGUSR1), 0);
  EXPECT_TRUE(esperarEventos("desconexion", 1));
  salida.reset();
  interfaz.reset();
  EXPECT_DOUBLE_EQ(reloj.transcurrido(), esperado);
}

// --sin-fin: the records keep coming, two bytes every 100 ms, and never end with the mark; the
// download gives up once the records' 90 s have passed, with what came.
TEST_F(Emulado, RegistrosSinFin) {
  auto h = esperarMedidor();
  ASSERT_TRUE(h);
  const Monotono inicio = reloj_.monotono();
  const std::string texto = fallo(*h);
  const double segundos = segundosEntre(inicio, reloj_.monotono());
  EXPECT_TRUE(texto.starts_with("la lectura se cortó (")) << texto;
  EXPECT_GT(std::stoul(texto.substr(texto.find('(') + 1)), 598u) << texto;  // more than the first 598
  EXPECT_GE(segundos, 90.0);
  EXPECT_LT(segundos, 100.0);
  EXPECT_EQ(contar("cerrar"), 1);
}

}  // namespace
}  // namespace rq
