// The watch loop, check by check: presence, settling, pacing, the state table, the log lines and
// the change callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "banco.h"
#include "platform/error.h"

namespace rq::prueba {
namespace {

using Estado = Rivivu::Estado;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(EstadoRivivu, CadaEstadoLlevaSuPalabra) {
  const std::vector<std::pair<Estado, std::string>> casos = {
      {Estado::esperando, "esperando"}, {Estado::leyendo, "leyendo"}, {Estado::listo, "listo"}, {Estado::error, "error"}};
  for (const auto& [estado, texto] : casos) EXPECT_EQ(Rivivu::texto(estado), texto);
}

TEST(EstadoRivivu, CrearRechazaUnEntornoIncompleto) {
  Banco banco;
  auto sinReloj = banco.entorno();
  sinReloj.reloj = nullptr;
  EXPECT_THROW(Rivivu::crear(std::move(sinReloj)), std::invalid_argument);
  auto sinPrincipal = banco.entorno();
  sinPrincipal.principal = nullptr;
  EXPECT_THROW(Rivivu::crear(std::move(sinPrincipal)), std::invalid_argument);
  auto sinLeer = banco.entorno();
  sinLeer.medidor.leer = nullptr;
  EXPECT_THROW(Rivivu::crear(std::move(sinLeer)), std::invalid_argument);
}

TEST(Vigia, SinMedidorNadaCambia) {
  Banco banco;
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(banco.revisar());
    banco.pasar(0.25);
  }
  const auto r = banco.estado();
  EXPECT_EQ(r.estado, Estado::esperando);
  EXPECT_EQ(r.mensaje, "Esperando el medidor");
  EXPECT_FALSE(r.conectado);
  EXPECT_FALSE(r.disponible);
  EXPECT_THAT(banco.lineas(), IsEmpty());
  EXPECT_EQ(banco.avisosHastaAhora(), 0);
}

TEST(Vigia, MedidorYaConectadoAlEmpezar) {
  Banco banco;
  banco.conectar(7);
  banco.leeBien();
  EXPECT_FALSE(banco.revisar()) << "the first sight only notes the attachment";
  EXPECT_THAT(banco.lineas(), ElementsAre("apareció el medidor (conexión 7)"));
  EXPECT_TRUE(banco.estado().conectado);
  EXPECT_EQ(banco.estado().estado, Estado::esperando);
  for (int i = 0; i < 5; ++i) {  // 0.25 .. 1.25 s after it appeared
    banco.pasar(0.25);
    EXPECT_FALSE(banco.revisar());
  }
  banco.pasar(0.25);
  EXPECT_TRUE(banco.revisar()) << "1.5 s after it appeared";
  EXPECT_TRUE(banco.handleVivoEnDescarga);
}

// Both 1.5 s waits (the settle after a new attachment, the spacing after an attempt) proceed at
// exactly 1.5 s and not a microsecond earlier.
struct CasoPausa {
  const char* nombre;
  bool trasUnFallo;  // false: the settle after the attachment; true: the spacing after a failure
  double espera;
  bool descarga;
};

class Pausas : public ::testing::TestWithParam<CasoPausa> {};

TEST_P(Pausas, UnoComaCincoSegundos) {
  const CasoPausa& caso = GetParam();
  Banco banco;
  banco.conectar(1);
  banco.revisar();
  if (caso.trasUnFallo) {
    banco.pasar(1.5);
    ASSERT_TRUE(banco.revisar());  // the first attempt fails
    banco.pasar(0.25);
    ASSERT_FALSE(banco.revisar());
    banco.pasar(caso.espera - 0.25);
  } else {
    banco.pasar(caso.espera);
  }
  EXPECT_EQ(banco.revisar(), caso.descarga);
}

INSTANTIATE_TEST_SUITE_P(Vigia, Pausas,
                         ::testing::Values(CasoPausa{"asentarJusto", false, 1.5, true},
                                           CasoPausa{"asentarCasi", false, 1.499999, false},
                                           CasoPausa{"asentarDeSobra", false, 4.0, true},
                                           CasoPausa{"espaciarJusto", true, 1.5, true},
                                           CasoPausa{"espaciarCasi", true, 1.499999, false},
                                           CasoPausa{"espaciarDeSobra", true, 3.0, true}),
                         [](const auto& caso) { return std::string(caso.param.nombre); });

TEST(Vigia, LosIntentosFallidosSeSiguenCadaUnoComaCinco) {
  Banco banco;
  banco.primerIntento();
  std::vector<double> intentos;
  for (int i = 0; i < 40; ++i) {  // checks every 0.25 s for 10 s
    banco.pasar(0.25);
    if (banco.revisar()) intentos.push_back(banco.reloj.transcurrido());
  }
  ASSERT_EQ(intentos.size(), 6u);
  for (std::size_t i = 1; i < intentos.size(); ++i) EXPECT_DOUBLE_EQ(intentos[i] - intentos[i - 1], 1.5);
}

// Every row of the reader's state table: a state reached by real checks, one event, the result.
struct Fila {
  const char* nombre;
  std::function<void(Banco&)> preparar;
  Estado desde;
  // Runs the event; returns the snapshot the row is about (taken during a download when the
  // event is the start of one).
  std::function<Rivivu::Resumen(Banco&)> evento;
  Estado hacia;
  std::string mensaje;
};

void nada(Banco&) {}
void aEsperando(Banco& b) {  // attached, not yet settled
  b.conectar(1);
  b.revisar();
}
void aListo(Banco& b) { b.llegarAListo(1, "ABC123"); }
void aError(Banco& b) { b.llegarAError(1); }

Rivivu::Resumen desaparece(Banco& b) {
  b.desconectar();
  b.revisar();
  return b.estado();
}
// A download starts (from `listo`: a new attachment of the meter); the state seen while it runs.
Rivivu::Resumen empiezaDescarga(Banco& b) {
  b.leeBien();
  b.conectar(2);
  b.revisar();
  b.pasar(1.5);
  EXPECT_TRUE(b.revisar());
  return *b.duranteDescarga;
}
Rivivu::Resumen falla(Banco& b) {
  b.fallaCon(ErrorMedidor::sinRespuesta());
  b.pasar(1.5);
  EXPECT_TRUE(b.revisar());
  return b.estado();
}
Rivivu::Resumen exitoSinPedidos(Banco& b) {
  b.leeBien("XY-9");
  b.pasar(1.5);
  EXPECT_TRUE(b.revisar());
  return b.estado();
}
Rivivu::Resumen exitoConPedido(Banco& b) {
  b.pedir(30, [](Rivivu::Resultado) {});
  return exitoSinPedidos(b);
}
Rivivu::Resumen pedidoTomaLaGuardada(Banco& b) {
  b.pedir(30, [](Rivivu::Resultado) {});
  return b.estado();
}

class TablaDeEstados : public ::testing::TestWithParam<Fila> {};

TEST_P(TablaDeEstados, Transicion) {
  const Fila& fila = GetParam();
  Banco banco;
  fila.preparar(banco);
  if (fila.desde == Estado::leyendo) {
    // `leyendo` lasts only while a download runs: the event is the outcome of the first one.
    banco.conectar(1);
    banco.revisar();
  } else {
    ASSERT_EQ(banco.estado().estado, fila.desde);
  }
  const Rivivu::Resumen r = fila.evento(banco);
  if (fila.desde == Estado::leyendo) {
    ASSERT_EQ(banco.duranteDescarga->estado, Estado::leyendo);
  }
  EXPECT_EQ(r.estado, fila.hacia);
  EXPECT_EQ(r.mensaje, fila.mensaje);
}

INSTANTIATE_TEST_SUITE_P(
    Vigia, TablaDeEstados,
    ::testing::Values(
        Fila{"esperandoSeVa", aEsperando, Estado::esperando, desaparece, Estado::esperando, "Esperando el medidor"},
        Fila{"errorSeVa", aError, Estado::error, desaparece, Estado::esperando, "Esperando el medidor"},
        Fila{"listoSeVaYQueda", aListo, Estado::listo, desaparece, Estado::listo, "Lectura lista · medidor ABC123"},
        Fila{"esperandoEmpieza", nada, Estado::esperando,
             [](Banco& b) {
               b.leeBien();
               b.primerIntento();
               return *b.duranteDescarga;
             },
             Estado::leyendo, "Leyendo el medidor…"},
        Fila{"listoEmpieza", aListo, Estado::listo, empiezaDescarga, Estado::leyendo, "Leyendo el medidor…"},
        Fila{"errorEmpiezaYSigueEnError", aError, Estado::error,
             [](Banco& b) {
               b.pasar(1.5);
               EXPECT_TRUE(b.revisar());
               return *b.duranteDescarga;
             },
             Estado::error, "Esperando que el medidor muestre Lnk…"},
        Fila{"leyendoFalla", nada, Estado::leyendo, falla, Estado::error, "Esperando que el medidor muestre Lnk…"},
        Fila{"errorFalla", aError, Estado::error, falla, Estado::error, "Esperando que el medidor muestre Lnk…"},
        Fila{"leyendoExitoConPedido", nada, Estado::leyendo, exitoConPedido, Estado::esperando,
             "Lectura entregada a la página"},
        Fila{"errorExitoConPedido", aError, Estado::error, exitoConPedido, Estado::esperando,
             "Lectura entregada a la página"},
        Fila{"leyendoExitoSinPedidos", nada, Estado::leyendo, exitoSinPedidos, Estado::listo,
             "Lectura lista · medidor XY-9"},
        Fila{"errorExitoSinPedidos", aError, Estado::error, exitoSinPedidos, Estado::listo,
             "Lectura lista · medidor XY-9"},
        Fila{"listoPedidoLaToma", aListo, Estado::listo, pedidoTomaLaGuardada, Estado::esperando,
             "Lectura entregada a la página"}),
    [](const auto& caso) { return std::string(caso.param.nombre); });

TEST(Vigia, ListoSobreviveALaPartidaConSuLectura) {
  Banco banco;
  banco.llegarAListo();
  banco.desconectar();
  banco.revisar();
  const auto r = banco.estado();
  EXPECT_EQ(r.estado, Estado::listo);
  EXPECT_FALSE(r.conectado);
  EXPECT_TRUE(r.disponible);
  EXPECT_EQ(banco.lineas().back(), "se desconectó el medidor");
}

TEST(Vigia, TrasUnExitoLaMismaConexionNoSeVuelveALeer) {
  Banco banco;
  banco.llegarAListo(1);
  for (int i = 0; i < 400; ++i) {  // 100 s plugged in
    banco.pasar(0.25);
    EXPECT_FALSE(banco.revisar());
  }
  banco.desconectar();
  banco.revisar();
  banco.conectar(2);
  banco.revisar();
  banco.pasar(1.5);
  EXPECT_TRUE(banco.revisar()) << "a new attachment is read anew";
  EXPECT_EQ(banco.descargas, 2);
}

TEST(Vigia, DesenchufarYEnchufarEntreDosRevisionesEsUnaConexionNueva) {
  Banco banco;
  banco.llegarAListo(1);
  banco.olvidarLineas();
  banco.conectar(2);  // a different attachment, though the meter never looked absent
  banco.pasar(0.25);
  EXPECT_FALSE(banco.revisar());
  EXPECT_THAT(banco.lineas(), ElementsAre("apareció el medidor (conexión 2)"));
  banco.pasar(1.5);
  EXPECT_TRUE(banco.revisar());
}

TEST(Vigia, UnaConexionNuevaEmpiezaLaCuentaDeCero) {
  Banco banco;
  banco.llegarAError(1);
  for (int i = 0; i < 2; ++i) {
    banco.pasar(1.5);
    ASSERT_TRUE(banco.revisar());
  }
  banco.desconectar();
  banco.revisar();
  banco.olvidarLineas();
  banco.primerIntento(2);  // fails again: the first failure of this attachment
  banco.leeBien("N", 3, 0.0);
  banco.pasar(1.5);
  ASSERT_TRUE(banco.revisar());
  EXPECT_THAT(banco.lineas(), ElementsAre("apareció el medidor (conexión 2)", "intento fallido: el medidor no respondió",
                                          "lectura OK en 0.0 s (3 bytes) tras 1 intento(s) fallido(s)"));
}

TEST(Vigia, LaPartidaNoBorraLaCuentaDeFallos) {
  // The count belongs to the attachment: only a new one (or a success) clears it.
  Banco banco;
  banco.llegarAError(1);
  banco.desconectar();
  banco.revisar();
  banco.conectar(1);
  banco.revisar();
  banco.olvidarLineas();
  banco.pasar(1.5);
  banco.leeBien("S", 4, 0.0);
  ASSERT_TRUE(banco.revisar());
  EXPECT_THAT(banco.lineas(), ElementsAre("lectura OK en 0.0 s (4 bytes) tras 1 intento(s) fallido(s)"));
}

TEST(Vigia, LineasDelRegistroAlFallar1_40_80) {
  Banco banco;
  banco.fallaCon(ErrorMedidor::sinRespuesta());
  banco.conectar(5);
  banco.revisar();
  for (int i = 0; i < 121; ++i) {
    banco.pasar(1.5);
    ASSERT_TRUE(banco.revisar());
    EXPECT_EQ(banco.estado().estado, Estado::error);
    EXPECT_EQ(banco.estado().mensaje, "Esperando que el medidor muestre Lnk…");
  }
  EXPECT_THAT(banco.lineas(), ElementsAre("apareció el medidor (conexión 5)", "intento fallido: el medidor no respondió",
                                          "sigue sin responder (40 intentos)", "sigue sin responder (80 intentos)",
                                          "sigue sin responder (120 intentos)"));
  // One callback per change: `leyendo` once, then `error` at every one of the 121 failures.
  EXPECT_EQ(banco.avisosHastaAhora(), 1 + 121);
  EXPECT_FALSE(banco.avisoFueraDePrincipal);
}

// The first failure logs the error's own text, whatever kind of error it is.
TEST(Vigia, ElPrimerFalloAnotaElTextoDelError) {
  struct Caso {
    std::function<void(Banco&)> fallar;
    std::string linea;
  };
  const std::vector<Caso> casos = {
      {[](Banco& b) { b.fallaCon(ErrorMedidor::incompleta(0)); }, "intento fallido: la lectura se cortó (0 bytes)"},
      {[](Banco& b) { b.fallaCon(ErrorMedidor::noAbre("ocupado")); },
       "intento fallido: no se pudo abrir el medidor (ocupado)"},
      {[](Banco& b) { b.fallaCon(Error("usb", -4, "LIBUSB_ERROR_NO_DEVICE")); }, "intento fallido: LIBUSB_ERROR_NO_DEVICE"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.linea);
    Banco banco;
    caso.fallar(banco);
    banco.primerIntento();
    EXPECT_EQ(banco.lineas().back(), caso.linea);
    EXPECT_EQ(banco.estado().estado, Estado::error);
  }
}

struct CasoExito {
  int fallos;
  double segundos;
  std::size_t bytes;
  std::string linea;
};

class ExitoTrasFallos : public ::testing::TestWithParam<CasoExito> {};

TEST_P(ExitoTrasFallos, AnotaLaCuentaYLaBorra) {
  const CasoExito& caso = GetParam();
  Banco banco;
  banco.fallaCon(ErrorMedidor::sinRespuesta());
  banco.conectar(1);
  banco.revisar();
  for (int i = 0; i < caso.fallos; ++i) {
    banco.pasar(1.5);
    ASSERT_TRUE(banco.revisar());
  }
  banco.leeBien("Z", caso.bytes, caso.segundos);
  banco.pasar(1.5);
  ASSERT_TRUE(banco.revisar());
  EXPECT_EQ(banco.lineas().back(), caso.linea);

  // The count was cleared: the next attachment's first failure is logged as a first one.
  banco.olvidarLineas();
  banco.fallaCon(ErrorMedidor::sinRespuesta());
  banco.primerIntento(2);
  EXPECT_THAT(banco.lineas(), ElementsAre("apareció el medidor (conexión 2)", "intento fallido: el medidor no respondió"));
}

INSTANTIATE_TEST_SUITE_P(Vigia, ExitoTrasFallos,
                         ::testing::Values(CasoExito{0, 0.0, 2, "lectura OK en 0.0 s (2 bytes) tras 0 intento(s) fallido(s)"},
                                           CasoExito{3, 2.34, 517, "lectura OK en 2.3 s (517 bytes) tras 3 intento(s) fallido(s)"},
                                           CasoExito{41, 12.96, 9, "lectura OK en 13.0 s (9 bytes) tras 41 intento(s) fallido(s)"}));

TEST(Vigia, UnAvisoPorCambioEnLaColaPrincipal) {
  Banco banco;
  banco.primerIntento();   // leyendo, error
  banco.pasar(1.5);
  banco.revisar();         // error again: still announced
  banco.leeBien();
  banco.pasar(1.5);
  banco.revisar();         // listo
  banco.desconectar();
  banco.revisar();         // listo survives: no change, no callback
  banco.pedir(10, [](Rivivu::Resultado) {});  // esperando: the reading is taken
  EXPECT_EQ(banco.avisosHastaAhora(), 5);
  EXPECT_FALSE(banco.avisoFueraDePrincipal);
}

TEST(Vigia, ElAvisoPuedeLeerElResumen) {
  std::mutex m;
  std::vector<std::string> vistos;
  Banco banco;
  std::weak_ptr<Rivivu> debil = banco.rivivu;
  banco.rivivu->setAlCambiar([&, debil] {
    if (auto r = debil.lock()) {
      std::lock_guard lock(m);
      vistos.emplace_back(Rivivu::texto(r->resumen().estado));
    }
  });
  banco.llegarAListo();
  banco.avisosHastaAhora();
  std::lock_guard lock(m);
  // The callback learns the state when it runs, which may already be a later one.
  ASSERT_EQ(vistos.size(), 2u);
  EXPECT_EQ(vistos.back(), "listo");
}

struct CasoVigencia {
  double edad;
  bool enchufado;  // the meter stays plugged in after the download
  bool lista;      // the reading still counts as ready at that age
};

class Vigencia : public ::testing::TestWithParam<CasoVigencia> {};

// When the stored reading's 600 s are over the reader stops offering it: `listo` goes back to
// `esperando` with its message, announced once, and `conectado` stays what it was.
TEST_P(Vigencia, AlTerminarSuVidaLaLecturaDejaDeEstarLista) {
  const CasoVigencia caso = GetParam();
  Banco banco;
  banco.llegarAListo();
  if (!caso.enchufado) {
    banco.desconectar();
    banco.revisar();
  }
  const int avisos = banco.avisosHastaAhora();
  banco.pasar(caso.edad);
  const auto r = banco.estado();
  EXPECT_EQ(r.conectado, caso.enchufado);
  EXPECT_EQ(r.disponible, caso.lista);
  if (caso.lista) {
    EXPECT_EQ(r.estado, Estado::listo);
    EXPECT_EQ(r.mensaje, "Lectura lista · medidor ABC123");
  } else {
    EXPECT_EQ(r.estado, Estado::esperando);
    EXPECT_EQ(r.mensaje, "Esperando el medidor");
  }
  EXPECT_EQ(banco.avisosHastaAhora(), avisos + (caso.lista ? 0 : 1));
  EXPECT_FALSE(banco.avisoFueraDePrincipal);
  // Later nothing more happens on its account.
  banco.pasar(3600);
  const int despues = banco.avisosHastaAhora();
  EXPECT_EQ(despues, avisos + 1);
  EXPECT_EQ(banco.estado().estado, Estado::esperando);
}

INSTANTIATE_TEST_SUITE_P(Vigia, Vigencia,
                         ::testing::Values(CasoVigencia{0.0, true, true}, CasoVigencia{599.999, true, true},
                                           CasoVigencia{599.999, false, true}, CasoVigencia{600.0, true, false},
                                           CasoVigencia{600.0, false, false}, CasoVigencia{3600.0, true, false}));

// A reading handed out before its end takes its expiry with it: the hand-out's state stays, and a
// later reading keeps its own full life.
TEST(Vigia, UnaLecturaEntregadaAntesDeSuFinNoCambiaNada) {
  Banco banco;
  banco.llegarAListo(1, "PRIMERA");
  banco.pasar(100);
  banco.pedir(30, [](Rivivu::Resultado) {});
  const int avisos = banco.avisosHastaAhora();
  banco.pasar(100);
  banco.llegarAListo(2, "SEGUNDA");  // stored 201.5 s after the first one
  EXPECT_EQ(banco.avisosHastaAhora(), avisos + 2);  // leyendo, listo
  banco.pasar(600 - 201.5);  // the first reading's end
  auto r = banco.estado();
  EXPECT_EQ(r.estado, Estado::listo);
  EXPECT_EQ(r.mensaje, "Lectura lista · medidor SEGUNDA");
  EXPECT_TRUE(r.disponible);
  EXPECT_EQ(banco.avisosHastaAhora(), avisos + 2);
  banco.pasar(201.5);  // the second one's end
  r = banco.estado();
  EXPECT_EQ(r.estado, Estado::esperando);
  EXPECT_FALSE(r.disponible);
  EXPECT_EQ(banco.avisosHastaAhora(), avisos + 3);
}

// A stored reading that ends while a new attachment fails: the failure's state stays, the reading
// stops being available, and the shell hears of it once so the icon drops the check mark.
TEST(Vigia, LaLecturaQueTerminaDuranteUnErrorDejaElError) {
  Banco banco;
  banco.llegarAListo(1);
  banco.desconectar();
  banco.revisar();
  banco.llegarAError(2);
  EXPECT_TRUE(banco.estado().disponible);
  const int avisos = banco.avisosHastaAhora();
  banco.pasar(600 - 1.5);
  const auto r = banco.estado();
  EXPECT_EQ(r.estado, Estado::error);
  EXPECT_EQ(r.mensaje, "Esperando que el medidor muestre Lnk…");
  EXPECT_TRUE(r.conectado);
  EXPECT_FALSE(r.disponible);
  EXPECT_EQ(banco.avisosHastaAhora(), avisos + 1);
}

}  // namespace
}  // namespace rq::prueba
