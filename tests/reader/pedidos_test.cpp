// Read requests: answered from the stored reading, by the next download, or by their time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "banco.h"

namespace rq::prueba {
namespace {

using Estado = Rivivu::Estado;

// Collects the answers of the requests made through it. Completions run on the reader queue.
class Respuestas {
 public:
  Rivivu::Completion para(int pedido) {
    return [this, pedido](Rivivu::Resultado r) {
      std::lock_guard lock(mutex_);
      recibidas_.push_back({pedido, std::move(r)});
    };
  }
  // Answers so far, once everything already posted to the reader queue has run.
  std::vector<std::pair<int, Rivivu::Resultado>> hastaAhora(Banco& banco) {
    RivivuAMano::esperarCola(*banco.rivivu);
    std::lock_guard lock(mutex_);
    return recibidas_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, Rivivu::Resultado>> recibidas_;
};

bool esSinMedidor(const Rivivu::Resultado& r) {
  const auto* e = std::get_if<Error>(&r);
  return e != nullptr && e->dominio() == "rivivu" && e->codigo() == 1 && e->descripcion() == "sin_medidor";
}

TEST(Pedidos, ErrorSinMedidor) {
  const Error e = Rivivu::errorSinMedidor();
  EXPECT_EQ(e.dominio(), "rivivu");
  EXPECT_EQ(e.codigo(), 1);
  EXPECT_EQ(e.descripcion(), "sin_medidor");
  EXPECT_STREQ(e.what(), "sin_medidor");
}

TEST(Pedidos, SinRespuestaEsUnError) {
  Banco banco;
  EXPECT_THROW(banco.rivivu->pedir(5, nullptr), std::invalid_argument);
}

struct CasoGuardada {
  double edad;
  bool alInstante;
};

class LecturaGuardada : public ::testing::TestWithParam<CasoGuardada> {};

TEST_P(LecturaGuardada, SeEntregaSoloMientrasEsVigente) {
  Respuestas respuestas;
  Banco banco;
  banco.llegarAListo(1, "S-77");
  banco.pasar(GetParam().edad);
  banco.pedir(30, respuestas.para(1));
  auto r = respuestas.hastaAhora(banco);
  if (GetParam().alInstante) {
    ASSERT_EQ(r.size(), 1u);
    const auto* lectura = std::get_if<Lectura>(&r[0].second);
    ASSERT_NE(lectura, nullptr);
    EXPECT_EQ(lectura->serie, "S-77");
    EXPECT_EQ(lectura->registros.back(), 0x04);
    const auto estado = banco.estado();
    EXPECT_EQ(estado.estado, Estado::esperando);
    EXPECT_EQ(estado.mensaje, "Lectura entregada a la página");
    EXPECT_FALSE(estado.disponible);
    // The reading was handed out once: the next request has to wait.
    banco.pedir(30, respuestas.para(2));
    EXPECT_EQ(respuestas.hastaAhora(banco).size(), 1u);
    banco.pasar(30);
    r = respuestas.hastaAhora(banco);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(esSinMedidor(r[1].second));
  } else {
    EXPECT_TRUE(r.empty()) << "an expired reading is never delivered";
    const auto estado = banco.estado();
    EXPECT_EQ(estado.estado, Estado::esperando) << "the reading's end, not the request, changed the state";
    EXPECT_FALSE(estado.disponible);
    banco.pasar(30);
    r = respuestas.hastaAhora(banco);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(esSinMedidor(r[0].second));
  }
  // leyendo, listo, then the hand-out or the reading's end.
  EXPECT_EQ(banco.avisosHastaAhora(), 3);
}

INSTANTIATE_TEST_SUITE_P(Pedidos, LecturaGuardada,
                         ::testing::Values(CasoGuardada{0.0, true}, CasoGuardada{599.999999, true},
                                           CasoGuardada{600.0, false}, CasoGuardada{1000.0, false}));

TEST(Pedidos, DosEsperandoRecibenLaMismaLecturaYNadaQueda) {
  Respuestas respuestas;
  Banco banco;
  banco.pedir(60, respuestas.para(1));
  banco.pedir(60, respuestas.para(2));
  banco.leeBien("DOS", 8, 1.0);
  banco.primerIntento();
  auto r = respuestas.hastaAhora(banco);
  ASSERT_EQ(r.size(), 2u);
  const auto* a = std::get_if<Lectura>(&r[0].second);
  const auto* b = std::get_if<Lectura>(&r[1].second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->serie, "DOS");
  EXPECT_EQ(r[0].first + r[1].first, 3);
  const auto estado = banco.estado();
  EXPECT_EQ(estado.estado, Estado::esperando);
  EXPECT_EQ(estado.mensaje, "Lectura entregada a la página");
  EXPECT_FALSE(estado.disponible) << "a delivered reading is not stored";

  banco.pedir(5, respuestas.para(3));
  EXPECT_EQ(respuestas.hastaAhora(banco).size(), 2u);
  // The first two time-outs fall due now and find nothing to do; the third one answers.
  banco.pasar(60);
  r = respuestas.hastaAhora(banco);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].first, 3);
  EXPECT_TRUE(esSinMedidor(r[2].second));
}

TEST(Pedidos, SeVenceAlTiempoPedidoNiAntes) {
  Respuestas respuestas;
  Banco banco;
  banco.pedir(5, respuestas.para(1));
  banco.pasar(4.75);
  EXPECT_TRUE(respuestas.hastaAhora(banco).empty());
  banco.pasar(0.25);
  auto r = respuestas.hastaAhora(banco);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(esSinMedidor(r[0].second));
  EXPECT_EQ(banco.estado().estado, Estado::esperando);
  EXPECT_EQ(banco.avisosHastaAhora(), 0) << "a time-out changes no state";

  // With nobody waiting any more, the next download is stored for a later request.
  banco.leeBien("TARDE");
  banco.primerIntento();
  EXPECT_EQ(respuestas.hastaAhora(banco).size(), 1u);
  EXPECT_EQ(banco.estado().estado, Estado::listo);
  EXPECT_TRUE(banco.estado().disponible);
}

TEST(Pedidos, ElVencimientoTrasLaRespuestaNoHaceNada) {
  Respuestas respuestas;
  Banco banco;
  banco.pedir(5, respuestas.para(1));
  banco.leeBien();
  banco.primerIntento();  // read 1.5 s into the wait
  ASSERT_EQ(respuestas.hastaAhora(banco).size(), 1u);
  banco.pasar(10);
  auto r = respuestas.hastaAhora(banco);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Lectura>(r[0].second));
}

TEST(Pedidos, EsperaMientrasFallanLosIntentos) {
  Respuestas respuestas;
  Banco banco;
  banco.pedir(60, respuestas.para(1));
  banco.primerIntento();
  for (int i = 0; i < 5; ++i) {
    banco.pasar(1.5);
    ASSERT_TRUE(banco.revisar());
  }
  EXPECT_TRUE(respuestas.hastaAhora(banco).empty()) << "a failed download answers no request";
  // A request made meanwhile whose wait is shorter runs out, the long one keeps waiting.
  banco.pedir(2, respuestas.para(2));
  banco.pasar(1.5);
  banco.revisar();
  banco.pasar(0.5);
  auto r = respuestas.hastaAhora(banco);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, 2);
  EXPECT_TRUE(esSinMedidor(r[0].second));

  banco.leeBien();
  banco.pasar(1.0);
  ASSERT_TRUE(banco.revisar());
  r = respuestas.hastaAhora(banco);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].first, 1);
  EXPECT_TRUE(std::holds_alternative<Lectura>(r[1].second));
}

TEST(Pedidos, UnaRespuestaQueLanzaNoDejaAOtrasSinRespuesta) {
  Respuestas respuestas;
  Banco banco;
  banco.pedir(60, respuestas.para(1));
  banco.pedir(60, [](Rivivu::Resultado) { throw std::runtime_error("falla la respuesta"); });
  banco.pedir(60, respuestas.para(3));
  banco.leeBien();
  banco.primerIntento();
  EXPECT_EQ(respuestas.hastaAhora(banco).size(), 2u);
  EXPECT_EQ(banco.estado().estado, Estado::esperando);
}

// A completion may read the snapshot: it gets, at once, the state that the hand-out left.
TEST(Pedidos, UnaRespuestaQueLeeElResumenNoTrabaLaCola) {
  std::atomic<int> visto{-1};
  Banco banco;
  banco.llegarAListo();
  std::weak_ptr<Rivivu> debil = banco.rivivu;
  banco.pedir(5, [&, debil](Rivivu::Resultado) {
    if (auto r = debil.lock()) visto = static_cast<int>(r->resumen().estado);
  });
  EXPECT_EQ(visto.load(), static_cast<int>(Estado::esperando));
}

}  // namespace
}  // namespace rq::prueba
