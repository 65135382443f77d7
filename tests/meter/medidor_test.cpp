// The download protocol and discovery over the simulated meter, on a virtual clock that moves by
// itself whenever the exchange waits, so 90 s limits cost milliseconds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meter/detalle/intercambio.h"
#include "meter/medidor.h"
#include "platform/error.h"
#include "simulacion/medidor_simulado.h"

namespace rq {
namespace {

using simulado::crudo;
using simulado::datos;
using simulado::texto;
using simulado::desconexion;
using simulado::Evento;
using simulado::fallo;
using simulado::Paquete;
using simulado::Respuesta;
using Bytes = std::vector<std::uint8_t>;

Bytes registrosDePrueba(std::size_t n) {
  Bytes r;
  for (std::size_t i = 0; i + 2 < n; ++i) r.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
  r.push_back(0x03);
  r.push_back(0x04);
  return r;
}

class MedidorTest : public ::testing::Test {
 protected:
  MedidorTest() { reloj.autoAvance(true); }

  Lectura leer() {
    Medidor::Handle h = Medidor::buscar(bus);
    if (!h) throw std::runtime_error("no se encontró el medidor simulado");
    return Medidor::leer(*h, reloj);
  }

  // The exchange's outcome as text: "ok <serie> <bytes>" or the error's description.
  std::string resultado() {
    try {
      Lectura l = leer();
      return "ok " + l.serie + " " + std::to_string(l.registros.size());
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Every open was followed by a close, and nothing is open now.
  void esperarCerrado(const simulado::Dispositivo& d) {
    EXPECT_EQ(d.abiertas(), 0);
    int abiertas = 0;
    for (const Evento& e : d.eventos()) {
      if (e.tipo == Evento::Tipo::apertura) ++abiertas;
      if (e.tipo == Evento::Tipo::cierre) --abiertas;
      EXPECT_GE(abiertas, 0);
    }
    EXPECT_EQ(abiertas, 0);
  }

  RelojVirtual reloj;
  simulado::Bus bus{reloj};
};

TEST_F(MedidorTest, LecturaCompletaConSerieRegistrosYFecha) {
  auto d = bus.conectar();
  const Bytes registros = registrosDePrueba(300);
  d->comoMedidor("XQ-1234", registros);

  const Lectura l = leer();

  EXPECT_EQ(l.serie, "XQ-1234");
  EXPECT_EQ(l.registros, registros);
  EXPECT_EQ(l.fecha, reloj.ahora());
  // Two drains that each wait 0.25 s for nothing; the replies come at once.
  EXPECT_NEAR(reloj.transcurrido(), 0.5, 1e-3);

  Bytes serie(64, 0x00), pedido(64, 0x00);
  serie[0] = pedido[0] = 0x01;
  serie[1] = 0x58;
  pedido[1] = 0x05;
  EXPECT_EQ(d->enviados(), (std::vector<Bytes>{serie, pedido}));
  esperarCerrado(*d);
  EXPECT_EQ(d->aperturas(), 1);
}

TEST(LimpiarSerie, QuitaElUltimoByteLosNoImprimiblesYLosEspacios) {
  struct Caso {
    Bytes respuesta;
    std::string serie;
  };
  const std::vector<Caso> casos = {
      {{0x20, 0x41, 0x0D, 0x42, 0x20, 0x17}, "AB"},
      {{0x41}, ""},
      {{'X', 'Q', '1', '\r'}, "XQ1"},
      {{' ', ' ', 'A', ' ', 'B', ' ', 'Z'}, "A B"},
      {{0x7E, 0x7F, 0x1F, 0xFF, 0x20, 0x00}, "~"},
      {{' ', ' ', ' '}, ""},
  };
  for (const Caso& c : casos) EXPECT_EQ(Medidor::detalle::limpiarSerie(c.respuesta), c.serie);
}

TEST_F(MedidorTest, SerieDeUnSoloByteEsVaciaYSigueConLosRegistros) {
  auto d = bus.conectar();
  d->comoMedidor("", registrosDePrueba(10));
  EXPECT_EQ(resultado(), "ok  10");
}

TEST_F(MedidorTest, SerieEnDosPaquetesTomaSoloElPrimero) {
  auto d = bus.conectar();
  d->comoMedidor("", registrosDePrueba(10));
  d->responder(0x58, Respuesta{}.con(texto("AB")).con(texto("CD\r")));
  const Lectura l = leer();
  EXPECT_EQ(l.serie, "A");  // "AB" without its last byte; "CD\r" went to the drain
  EXPECT_EQ(l.registros, registrosDePrueba(10));
}

TEST_F(MedidorTest, PaquetesQueNoAportanNadaNoTerminanLaRespuesta) {
  auto d = bus.conectar();
  d->comoMedidor("S1", {});
  d->responder(0x05, Respuesta{}
                         .con(crudo({0x00, 0x09, 0x09}))        // count 0
                         .con(crudo({}, 0.5))                   // a read of 0 bytes
                         .con(crudo({0x07}, 0.5))               // a read of 1 byte
                         .con(crudo({0x05, 0x0A, 0x0B}, 0.5))   // announces 5, brings 2
                         .con(crudo({0x02, 0x0C, 0x03, 0x04}))  // bytes after the count are not payload
                         .con(datos({0x03, 0x04, 0x05}))        // the mark followed by more does not end it
                         .con(datos({0x03}))
                         .con(datos({0x04}))                    // the mark split across packets
                         .con(datos({0x66}, 0.1)));             // never read
  const Lectura l = leer();
  EXPECT_EQ(l.registros, (Bytes{0x0A, 0x0B, 0x0C, 0x03, 0x03, 0x04, 0x05, 0x03, 0x04}));
  EXPECT_EQ(l.serie, "S1");
}

TEST_F(MedidorTest, BytesViejosSeDescartanEnElPrimerVaciado) {
  auto d = bus.conectar();
  d->comoMedidor("NUEVO", registrosDePrueba(20));
  d->encolar(Respuesta{}.con(texto("VIEJO\r")).con(datos({0x03, 0x04}, 0.2)).con(texto("X", 0.2)));
  const Lectura l = leer();
  EXPECT_EQ(l.serie, "NUEVO");
  EXPECT_EQ(l.registros, registrosDePrueba(20));
  // The first drain ends 0.25 s after the last stale packet (at 0.4 s).
  EXPECT_NEAR(reloj.transcurrido(), 0.4 + 0.25 + 0.25, 1e-3);
}

TEST_F(MedidorTest, UnVaciadoSinFinTerminaHacia1_5Segundos) {
  auto d = bus.conectar();
  d->comoMedidor("S", registrosDePrueba(4));
  Respuesta charla;
  charla.repetir = texto("bla", 0.1);
  d->encolar(charla);
  EXPECT_EQ(resultado(), "ok S 4");
  // The first drain stops at its 1.5 s limit (plus at most one packet's wait); the stream
  // ends when the next command goes out.
  EXPECT_GE(reloj.transcurrido(), 1.5 + 0.25);
  EXPECT_LE(reloj.transcurrido(), 1.5 + 0.25 + 0.25 + 1e-3);
}

TEST_F(MedidorTest, TamanosDePaqueteMinimosYReales) {
  struct Caso {
    std::uint16_t maxEntrada, maxSalida;
    std::size_t lectura, envio;
  };
  for (const Caso& c : std::vector<Caso>{{4, 1, 8, 2}, {0, 0, 8, 2}, {8, 2, 8, 2}, {64, 64, 64, 64}, {512, 16, 512, 16}}) {
    SCOPED_TRACE(testing::Message() << c.maxEntrada << "/" << c.maxSalida);
    simulado::Descripcion desc;
    desc.endpoints = {{0x82, c.maxEntrada}, {0x03, c.maxSalida}};
    auto d = bus.conectar(desc);
    d->comoMedidor("", registrosDePrueba(2));
    EXPECT_EQ(resultado(), "ok  2");
    for (const Evento& e : d->eventos()) {
      if (e.tipo == Evento::Tipo::lectura) {
        EXPECT_EQ(e.tam, c.lectura);
      }
    }
    Bytes esperado(c.envio, 0x00);
    esperado[0] = 0x01;
    esperado[1] = 0x58;
    ASSERT_FALSE(d->enviados().empty());
    EXPECT_EQ(d->enviados().front(), esperado);
    d->desconectar();
  }
}

TEST_F(MedidorTest, EligeLosEndpointsEnSuOrdenEIgnoraLosQueFallan) {
  struct Caso {
    std::map<std::uint8_t, std::uint16_t> endpoints;
    std::set<std::uint8_t> conError;
    std::uint8_t entrada, salida;
  };
  const std::vector<Caso> casos = {
      {{{0x81, 64}, {0x82, 64}, {0x83, 64}, {0x01, 64}, {0x02, 64}, {0x03, 64}}, {}, 0x82, 0x03},
      {{{0x81, 64}, {0x83, 64}, {0x01, 64}, {0x02, 64}}, {}, 0x81, 0x01},
      {{{0x83, 64}, {0x02, 64}}, {}, 0x83, 0x02},
      {{{0x81, 64}, {0x82, 64}, {0x01, 64}, {0x03, 64}}, {0x82, 0x03}, 0x81, 0x01},
  };
  for (const Caso& c : casos) {
    simulado::Descripcion desc;
    desc.endpoints = c.endpoints;
    desc.tubosConError = c.conError;
    auto d = bus.conectar(desc);
    d->comoMedidor("S", registrosDePrueba(2));
    EXPECT_EQ(resultado(), "ok S 2");
    for (const Evento& e : d->eventos()) {
      if (e.tipo == Evento::Tipo::lectura) {
        EXPECT_EQ(e.endpoint, c.entrada);
      }
      if (e.tipo == Evento::Tipo::envio) {
        EXPECT_EQ(e.endpoint, c.salida);
      }
    }
    d->desconectar();
  }
}

TEST_F(MedidorTest, SinEndpointsCierraLaInterfaz) {
  const std::vector<std::map<std::uint8_t, std::uint16_t>> casos = {
      {{0x82, 64}}, {{0x03, 64}}, {{0x84, 64}, {0x04, 64}}, {}};
  for (const auto& endpoints : casos) {
    simulado::Descripcion desc;
    desc.endpoints = endpoints;
    auto d = bus.conectar(desc);
    EXPECT_EQ(resultado(), "el medidor no tiene los canales esperados");
    esperarCerrado(*d);
    EXPECT_EQ(d->aperturas(), 1);
    d->desconectar();
  }
}

TEST_F(MedidorTest, NoAbreLlevaElTextoDelTransporte) {
  simulado::Descripcion desc;
  desc.errorAlAbrir = "el dispositivo está ocupado";
  auto d = bus.conectar(desc);
  auto h = Medidor::buscar(bus);
  ASSERT_TRUE(h);
  try {
    Medidor::leer(*h, reloj);
    FAIL() << "debió fallar";
  } catch (const ErrorMedidor& e) {
    EXPECT_EQ(e.caso(), ErrorMedidor::Caso::noAbre);
    EXPECT_EQ(e.description(), "no se pudo abrir el medidor (el dispositivo está ocupado)");
  }
  EXPECT_EQ(d->aperturas(), 0);
}

// The two opening failures the user can act on come as the libusb backend throws them (the same
// texts are checked against real libusb in libusb_emulado_test.cpp).
TEST_F(MedidorTest, SinPermisoUOcupadoComoLosDaLibusb) {
  struct Caso {
    void (*falla)(simulado::Descripcion&);
    int codigo;
    const char* texto;
  };
  const Caso casos[] = {
      {simulado::sinPermisoAlAbrir, usb::codigoSinPermiso,
       "sin permiso para usar el dispositivo USB: LIBUSB_ERROR_ACCESS"},
      {simulado::ocupadoAlAbrir, usb::codigoOcupado, "otro programa está usando el dispositivo USB: LIBUSB_ERROR_BUSY"},
  };
  for (const Caso& c : casos) {
    simulado::Descripcion desc;
    c.falla(desc);
    auto d = bus.conectar(desc);
    auto h = Medidor::buscar(bus);
    ASSERT_TRUE(h);
    try {
      h->abrir();
      ADD_FAILURE() << c.texto;
    } catch (const Error& e) {
      EXPECT_EQ(e.dominio(), "usb");
      EXPECT_EQ(e.codigo(), c.codigo);
      EXPECT_EQ(e.descripcion(), c.texto);
    }
    // The download keeps the transport's text and, for the reader to name the problem, its cause.
    try {
      leer();
      ADD_FAILURE() << c.texto;
    } catch (const ErrorMedidor& e) {
      EXPECT_EQ(e.description(), std::string("no se pudo abrir el medidor (") + c.texto + ")");
      EXPECT_EQ(e.causa(), (ErrorMedidor::Causa{"usb", c.codigo}));
    }
    EXPECT_EQ(d->aperturas(), 0);
    h.reset();
    d->desconectar();
  }
}

TEST_F(MedidorTest, SinRespuestaTrasTresSegundos) {
  auto d = bus.conectar();
  d->comoMedidor("S", registrosDePrueba(4));
  d->responder(0x58, simulado::silencio());
  EXPECT_EQ(resultado(), "el medidor no respondió");
  EXPECT_NEAR(reloj.transcurrido(), 0.25 + 3.0, 1e-3);
  esperarCerrado(*d);
  EXPECT_EQ(d->enviados().size(), 1u);  // the records were never asked for
}

TEST_F(MedidorTest, SinRespuestaCuandoLaSerieNoTraeCarga) {
  struct Caso {
    const char* nombre;
    Respuesta respuesta;
    double duracion;  // from the start of the exchange
  };
  Respuesta vacios;
  vacios.repetir = crudo({0x00, 0x41}, 1.0);  // packets with count 0 every second
  const std::vector<Caso> casos = {
      {"estado no cero", Respuesta{}.con(fallo(0xE0000001, 0.5)), 0.25 + 0.5},
      {"paquetes vacíos durante 5 s", vacios, 0.25 + 5.0},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const double inicio = reloj.transcurrido();
    auto d = bus.conectar();
    d->responder(0x58, c.respuesta);
    EXPECT_EQ(resultado(), "el medidor no respondió");
    EXPECT_NEAR(reloj.transcurrido() - inicio, c.duracion, 1e-3);
    d->desconectar();
  }
}

TEST_F(MedidorTest, IncompletaTrasTresSegundosDeSilencio) {
  auto d = bus.conectar();
  d->comoMedidor("S", {});
  Bytes parte = registrosDePrueba(150);
  parte.resize(100);
  d->responder(0x05, simulado::enPaquetes(parte, 30, 0.5));
  EXPECT_EQ(resultado(), "la lectura se cortó (100 bytes)");
  // Drains 0.25 + 0.25, three more packets 0.5 s apart, then 3 s of silence.
  EXPECT_NEAR(reloj.transcurrido(), 0.5 + 1.5 + 3.0, 1e-3);
  esperarCerrado(*d);
}

TEST_F(MedidorTest, IncompletaSinNadaDaCeroBytes) {
  auto d = bus.conectar();
  d->comoMedidor("S", {});
  d->responder(0x05, simulado::silencio());
  EXPECT_EQ(resultado(), "la lectura se cortó (0 bytes)");
}

TEST_F(MedidorTest, IncompletaTrasNoventaSegundosDeFlujoSinFin) {
  auto d = bus.conectar();
  d->comoMedidor("S", {});
  Respuesta sinFin;
  sinFin.repetir = datos({0x01, 0x02}, 0.5);
  d->responder(0x05, sinFin);
  const std::string r = resultado();
  // One packet every 0.5 s from 0.5 s on; the limit is tested before each read.
  EXPECT_EQ(r, "la lectura se cortó (360 bytes)");
  EXPECT_GE(reloj.transcurrido(), 0.5 + 90.0);
  EXPECT_LE(reloj.transcurrido(), 0.5 + 93.0);
  esperarCerrado(*d);
}

TEST_F(MedidorTest, EstadoNoCeroCortaLosRegistros) {
  auto d = bus.conectar();
  d->comoMedidor("S", {});
  d->responder(0x05, Respuesta{}.con(datos({1, 2, 3})).con(fallo(0xE0000004, 0.1)).con(datos({0x03, 0x04})));
  EXPECT_EQ(resultado(), "la lectura se cortó (3 bytes)");
}

TEST_F(MedidorTest, DesconexionSegunElPaso) {
  struct Caso {
    const char* nombre;
    std::uint8_t comando;
    Respuesta respuesta;
    std::string resultado;
  };
  const std::vector<Caso> casos = {
      {"durante la serie", 0x58, Respuesta{}.con(desconexion(1.0)), "el medidor no respondió"},
      {"durante los registros", 0x05, Respuesta{}.con(datos({1, 2, 5, 6})).con(datos({7}, 0.2)).con(desconexion(0.3)),
       "la lectura se cortó (5 bytes)"},
      {"durante el segundo vaciado", 0x58, Respuesta{}.con(texto("S\r")).con(desconexion(0.1)),
       "el dispositivo USB ya no está conectado"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto d = bus.conectar();
    d->comoMedidor("S", registrosDePrueba(8));
    d->responder(c.comando, c.respuesta);
    EXPECT_EQ(resultado(), c.resultado);
    EXPECT_FALSE(d->conectado());
    esperarCerrado(*d);
  }
}

TEST_F(MedidorTest, ErroresDelTransportePasanSinCambiosYCierran) {
  struct Caso {
    const char* nombre;
    simulado::Rechazos rechazos;
    std::string texto;
  };
  // Order within one opening: drain (buffer 0, read 0), serial command (buffer 1, send 0),
  // serial reply (buffer 2, read 1), drain (buffer 3, read 2), records command (buffer 4,
  // send 1), records (buffer 5, read 3).
  const std::vector<Caso> casos = {
      {"primer buffer", {0, -1, -1}, "no hay buffer de transferencia"},
      {"buffer del pedido", {4, -1, -1}, "no hay buffer de transferencia"},
      {"primer envío", {-1, 0, -1}, "el dispositivo rechazó el envío"},
      {"segundo envío", {-1, 1, -1}, "el dispositivo rechazó el envío"},
      {"primera lectura", {-1, -1, 0}, "el dispositivo rechazó la lectura"},
      {"lectura de registros", {-1, -1, 3}, "el dispositivo rechazó la lectura"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto d = bus.conectar();
    d->comoMedidor("S", registrosDePrueba(8));
    d->rechazar(c.rechazos);
    auto h = Medidor::buscar(bus);
    ASSERT_TRUE(h);
    try {
      Medidor::leer(*h, reloj);
      ADD_FAILURE() << "debió fallar";
    } catch (const Error& e) {
      EXPECT_EQ(e.dominio(), "usb");
      EXPECT_EQ(e.descripcion(), c.texto);
    }
    esperarCerrado(*d);
    d->desconectar();
  }
}

TEST_F(MedidorTest, EnvioQueNuncaSeTomaFallaTrasTresSegundos) {
  auto d = bus.conectar();
  d->comoMedidor("S", registrosDePrueba(8));
  d->envioSinRespuesta(true);
  EXPECT_EQ(resultado(), "el dispositivo no tomó el paquete a tiempo");
  EXPECT_NEAR(reloj.transcurrido(), 0.25 + 3.0, 1e-3);
  esperarCerrado(*d);
}

TEST_F(MedidorTest, VaciadosQueVencenSeAbortanYPaquetesLentosLleganEnteros) {
  // Each drain read that times out is aborted; packets that take 2.9 s each still arrive within
  // the records' 3 s wait, each into a fresh read.
  auto d = bus.conectar();
  d->comoMedidor("S", {});
  d->responder(0x05, Respuesta{}.con(datos({1}, 2.9)).con(datos({0x03, 0x04}, 2.9)));
  const Lectura l = leer();
  EXPECT_EQ(l.registros, (Bytes{1, 0x03, 0x04}));
  int abortos = 0;
  for (const Evento& e : d->eventos()) abortos += e.tipo == Evento::Tipo::aborto;
  EXPECT_EQ(abortos, 2);  // one per drain
}

// ---- discovery ---------------------------------------------------------------------------------

class BuscarTest : public MedidorTest {};

TEST_F(BuscarTest, NadaQueCoincidaDaVacioYNoRetieneNada) {
  struct Caso {
    const char* nombre;
    simulado::Descripcion desc;
  };
  auto con = [](auto f) {
    simulado::Descripcion d;
    f(d);
    return d;
  };
  const std::vector<Caso> casos = {
      {"otro producto", con([](auto& d) { d.idProduct = std::int64_t{0x0901}; })},
      {"otro fabricante", con([](auto& d) { d.idVendor = std::int64_t{0x8E15}; })},
      {"solo interfaces 1 y 2", con([](auto& d) { d.interfaces = {std::int64_t{1}, std::int64_t{2}}; })},
      {"fabricante como texto", con([](auto& d) { d.idVendor = std::string("36372"); })},
      {"producto como texto", con([](auto& d) { d.idProduct = std::string("2304"); })},
      {"interfaz como texto", con([](auto& d) { d.interfaces = {std::string("0")}; })},
      {"sin fabricante", con([](auto& d) { d.idVendor = std::monostate{}; })},
      {"sin interfaces", con([](auto& d) { d.interfaces = {}; })},
  };
  EXPECT_FALSE(Medidor::buscar(bus));  // an empty bus
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto d = bus.conectar(c.desc);
    EXPECT_FALSE(Medidor::buscar(bus));
    EXPECT_EQ(bus.serviciosVivos(), 0);
    d->desconectar();
  }
}

TEST_F(BuscarTest, LaInterfazCeroDeUnDispositivoConVarias) {
  simulado::Descripcion desc;
  desc.interfaces = {std::int64_t{1}, std::int64_t{0}};
  bus.conectar(desc);
  auto h = Medidor::buscar(bus);
  ASSERT_TRUE(h);
  EXPECT_EQ(std::get<std::int64_t>(h->propiedad("bInterfaceNumber")), 0);
  EXPECT_EQ(bus.serviciosVivos(), 1);
  h.reset();
  EXPECT_EQ(bus.serviciosVivos(), 0);
}

TEST_F(BuscarTest, DosMedidoresGanaElPrimeroYElOtroNoSeExamina) {
  simulado::Descripcion otro;
  otro.idProduct = std::int64_t{0x1234};
  auto ajeno = bus.conectar(otro);
  auto primero = bus.conectar();
  auto segundo = bus.conectar();
  auto h = Medidor::buscar(bus);
  ASSERT_TRUE(h);
  EXPECT_EQ(Medidor::idConexion(*h), primero->idConexion());
  EXPECT_EQ(segundo->lecturasDePropiedades(), 0);
  EXPECT_EQ(ajeno->lecturasDePropiedades(), 2);  // idVendor matched, idProduct did not
  EXPECT_EQ(bus.serviciosVivos(), 1);
}

TEST_F(BuscarTest, EnumeracionFallidaDaVacio) {
  bus.conectar();
  bus.fallarEnumeracion(true);
  EXPECT_FALSE(Medidor::buscar(bus));
  bus.fallarEnumeracion(false);
  EXPECT_TRUE(Medidor::buscar(bus));
}

TEST_F(BuscarTest, IdConexionEstableYNuevoTrasReconectar) {
  auto d = bus.conectar();
  auto h1 = Medidor::buscar(bus);
  auto h2 = Medidor::buscar(bus);
  ASSERT_TRUE(h1 && h2);
  const std::uint64_t id = Medidor::idConexion(*h1);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(Medidor::idConexion(*h2), id);

  d->desconectar();
  EXPECT_FALSE(Medidor::buscar(bus));
  d->conectar();
  auto h3 = Medidor::buscar(bus);
  ASSERT_TRUE(h3);
  EXPECT_NE(Medidor::idConexion(*h3), id);
  EXPECT_NE(Medidor::idConexion(*h3), 0u);

  // A handle of the earlier attachment no longer opens.
  EXPECT_EQ([&] {
    try {
      Medidor::leer(*h1, reloj);
      return std::string("ok");
    } catch (const ErrorMedidor& e) {
      return e.description();
    }
  }(), "no se pudo abrir el medidor (el dispositivo USB ya no está conectado)");

  simulado::Descripcion sinId;
  sinId.sinIdConexion = true;
  d->desconectar();
  bus.conectar(sinId);
  auto h4 = Medidor::buscar(bus);
  ASSERT_TRUE(h4);
  EXPECT_EQ(Medidor::idConexion(*h4), 0u);
}

TEST_F(BuscarTest, ConectarYDesconectarConRetraso) {
  auto d = bus.conectar();
  d->desconectar();
  d->conectarTras(2.0);
  reloj.dormir(1.0);
  EXPECT_FALSE(Medidor::buscar(bus));
  reloj.dormir(1.5);
  EXPECT_TRUE(Medidor::buscar(bus));
  d->desconectarTras(1.0);
  reloj.dormir(1.5);
  EXPECT_FALSE(Medidor::buscar(bus));
}

}  // namespace
}  // namespace rq
