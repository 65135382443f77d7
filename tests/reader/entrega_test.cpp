// Handing a reading out: an offer that throws is a refusal, a page whose send failed hands the
// reading back, and a request's time-out goes as soon as the request does.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "banco.h"

namespace rq::prueba {
namespace {

using Estado = Rivivu::Estado;

bool hayLinea(Banco& banco, const std::string& linea) {
  const auto lineas = banco.lineas();
  return std::find(lineas.begin(), lineas.end(), linea) != lineas.end();
}

// An offer that takes the reading and keeps it, as a page's answer being sent does.
struct Tomador {
  std::shared_ptr<const Lectura> lectura;
  Rivivu::Oferta oferta() {
    return [this](const Rivivu::Ofrecido& o) {
      if (const auto* l = std::get_if<std::shared_ptr<const Lectura>>(&o)) lectura = *l;
      return true;
    };
  }
};

// A download with requests waiting (so the state does not become `listo`).
void descargar(Banco& banco, std::uint64_t id = 1, std::string serie = "ABC123") {
  banco.leeBien(std::move(serie));
  banco.primerIntento(id);
}

// A throwing offer is a refusal, logged, whether the reading came from store or from a download:
// the reading stays for the next request.
TEST(Entrega, UnaOfertaQueLanzaLaRechazaYLaLecturaQueda) {
  for (const bool guardada : {true, false}) {
    SCOPED_TRACE(guardada ? "from store" : "at the download");
    Banco banco;
    auto lanza = [](const Rivivu::Ofrecido&) -> bool { throw std::runtime_error("se cayó la página"); };
    if (guardada) {
      banco.llegarAListo();
      banco.rivivu->pedirRetirable(30, lanza);
      RivivuAMano::esperarCola(*banco.rivivu);
    } else {
      banco.rivivu->pedirRetirable(30, lanza);
      descargar(banco);
    }
    const auto r = banco.estado();
    EXPECT_EQ(r.estado, Estado::listo);
    EXPECT_EQ(r.mensaje, "Lectura lista · medidor ABC123");
    EXPECT_TRUE(r.disponible);
    EXPECT_TRUE(hayLinea(banco, "falló la respuesta a un pedido: se cayó la página"));
    Tomador siguiente;
    banco.rivivu->pedirRetirable(30, siguiente.oferta());
    RivivuAMano::esperarCola(*banco.rivivu);
    ASSERT_TRUE(siguiente.lectura);
    EXPECT_EQ(siguiente.lectura->serie, "ABC123");
  }
}

struct CasoDevuelta {
  int paginas;   // requests waiting when the reading came
  int fallidas;  // of them, those whose send failed
  bool vuelve;   // the reading is put back
};

class Devuelta : public ::testing::TestWithParam<CasoDevuelta> {};

// A reading is put back only when every page it was handed to failed; otherwise it counts as
// handed out once.
TEST_P(Devuelta, SoloCuandoFallanTodasLasPaginas) {
  const CasoDevuelta caso = GetParam();
  Banco banco;
  std::vector<Tomador> paginas(static_cast<std::size_t>(caso.paginas));
  for (auto& p : paginas) banco.rivivu->pedirRetirable(30, p.oferta());
  descargar(banco);
  ASSERT_EQ(banco.estado().estado, Estado::esperando);
  const int avisos = banco.avisosHastaAhora();
  for (int i = 0; i < caso.fallidas; ++i) banco.rivivu->devolver(paginas[static_cast<std::size_t>(i)].lectura);
  const auto r = banco.estado();
  EXPECT_EQ(r.disponible, caso.vuelve);
  EXPECT_EQ(r.estado, caso.vuelve ? Estado::listo : Estado::esperando);
  EXPECT_EQ(hayLinea(banco, "no se pudo enviar la lectura a la página; queda guardada"), caso.vuelve);
  EXPECT_EQ(banco.avisosHastaAhora(), avisos + (caso.vuelve ? 1 : 0));
  if (caso.vuelve) {
    Tomador otra;
    banco.rivivu->pedirRetirable(30, otra.oferta());
    RivivuAMano::esperarCola(*banco.rivivu);
    ASSERT_TRUE(otra.lectura);
    EXPECT_EQ(otra.lectura->registros, paginas[0].lectura->registros);
  }
}

INSTANTIATE_TEST_SUITE_P(Entrega, Devuelta,
                         ::testing::Values(CasoDevuelta{1, 1, true}, CasoDevuelta{2, 1, false},
                                           CasoDevuelta{2, 2, true}, CasoDevuelta{3, 0, false}));

// Put back, the reading goes to a request that came meanwhile; it is not put back once its life
// has ended, nor over a newer reading.
TEST(Entrega, LaDevueltaVaAlQueEsperaYNoVuelveVencidaNiSobreOtra) {
  {
    Banco banco;
    Tomador primera, segunda;
    banco.rivivu->pedirRetirable(30, primera.oferta());
    descargar(banco);
    banco.rivivu->pedirRetirable(30, segunda.oferta());
    RivivuAMano::esperarCola(*banco.rivivu);
    EXPECT_FALSE(segunda.lectura);
    banco.rivivu->devolver(primera.lectura);
    RivivuAMano::esperarCola(*banco.rivivu);
    EXPECT_EQ(segunda.lectura, primera.lectura);
    EXPECT_EQ(banco.estado().estado, Estado::esperando);
    EXPECT_EQ(banco.reloj.pendientes(), 0u) << "the second request's time-out went with it";
  }
  {
    Banco banco;
    Tomador pagina;
    banco.rivivu->pedirRetirable(30, pagina.oferta());
    descargar(banco);
    banco.pasar(600);
    banco.rivivu->devolver(pagina.lectura);
    EXPECT_FALSE(banco.estado().disponible);
    EXPECT_TRUE(hayLinea(banco, "no se pudo enviar la lectura a la página; ya venció"));
  }
  {
    Banco banco;
    Tomador pagina;
    banco.rivivu->pedirRetirable(30, pagina.oferta());
    descargar(banco, 1, "VIEJA");
    banco.llegarAListo(2, "NUEVA");
    banco.rivivu->devolver(pagina.lectura);
    EXPECT_EQ(banco.estado().mensaje, "Lectura lista · medidor NUEVA");
    EXPECT_TRUE(hayLinea(banco, "no se pudo enviar la lectura a la página; ya hay otra más nueva"));
  }
}

// Answered or withdrawn, a request leaves no timer in the clock and nothing it captured behind.
TEST(Entrega, ElPlazoSeVaConElPedido) {
  Banco banco;
  auto testigo = std::make_shared<int>(0);
  std::weak_ptr<int> observado = testigo;
  const Uuid retirado = banco.rivivu->pedirRetirable(120, [testigo](const Rivivu::Ofrecido&) { return true; });
  Tomador respondido;
  banco.rivivu->pedirRetirable(120, respondido.oferta());
  testigo.reset();
  RivivuAMano::esperarCola(*banco.rivivu);
  EXPECT_EQ(banco.reloj.pendientes(), 2u);
  banco.rivivu->retirar(retirado);
  RivivuAMano::esperarCola(*banco.rivivu);
  EXPECT_TRUE(observado.expired());
  EXPECT_EQ(banco.reloj.pendientes(), 1u);
  descargar(banco);
  ASSERT_TRUE(respondido.lectura);
  EXPECT_EQ(banco.reloj.pendientes(), 0u);
}

}  // namespace
}  // namespace rq::prueba
