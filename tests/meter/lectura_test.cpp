#include <gtest/gtest.h>

#include "meter/lectura.h"

namespace rq {
namespace {

TEST(ErrorMedidor, TextosPorCaso) {
  struct Caso {
    ErrorMedidor error;
    ErrorMedidor::Caso caso;
    const char* texto;
  };
  const std::vector<Caso> casos = {
      {ErrorMedidor::incompleta(0), ErrorMedidor::Caso::incompleta, "la lectura se cortó (0 bytes)"},
      {ErrorMedidor::incompleta(1234), ErrorMedidor::Caso::incompleta, "la lectura se cortó (1234 bytes)"},
      {ErrorMedidor::noAbre(""), ErrorMedidor::Caso::noAbre, "no se pudo abrir el medidor ()"},
      {ErrorMedidor::noAbre("ocupado"), ErrorMedidor::Caso::noAbre, "no se pudo abrir el medidor (ocupado)"},
      {ErrorMedidor::sinEndpoints(), ErrorMedidor::Caso::sinEndpoints, "el medidor no tiene los canales esperados"},
      {ErrorMedidor::sinRespuesta(), ErrorMedidor::Caso::sinRespuesta, "el medidor no respondió"},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(c.error.caso(), c.caso);
    EXPECT_EQ(c.error.description(), c.texto);
    EXPECT_STREQ(c.error.what(), c.texto);
  }
}

TEST(Lectura, ValorConSerieVacia) {
  const Lectura a{"", {0x03, 0x04}, pasadoLejano()};
  Lectura b = a;
  b.registros.push_back(0x00);
  EXPECT_EQ(a.serie, "");
  EXPECT_EQ(a.registros.size(), 2u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace rq
