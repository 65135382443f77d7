// The status menu as a Windows keyboard user works it: access keys, titles, the icon's tip.
#include "app/menu_teclado.h"

#include <gtest/gtest.h>

#include "app/decisiones.h"

namespace rq::teclado {
namespace {

TEST(MenuTeclado, CadaLineaQueHaceAlgoTieneSuLetraSinRepetir) {
  // The real menu: information lines and separators get none; "Abrir al iniciar sesión" cannot
  // take the "A" of the line above it, so it takes the first word-initial letter still free.
  const std::vector<LineaMenu> lineas = lineasMenu("1.0.0", "rivivu.tarsen.com");
  const std::vector<std::optional<char>> teclas = teclasDeAcceso(lineas);
  ASSERT_EQ(teclas.size(), 7u);
  EXPECT_EQ(teclas, (std::vector<std::optional<char>>{std::nullopt, std::nullopt, std::nullopt, 'a', 'i',
                                                       std::nullopt, 's'}));
  std::vector<std::string> titulos;
  for (std::size_t i = 0; i < lineas.size(); ++i) titulos.push_back(conTecla(lineas[i].titulo, teclas[i]));
  EXPECT_EQ(titulos[3], "&Abrir rivivu.tarsen.com");
  EXPECT_EQ(titulos[4], "Abrir al &iniciar sesión");
  EXPECT_EQ(titulos[6], "&Salir");
  EXPECT_EQ(titulos[0], "Rivivu Quibel 1.0.0");
}

TEST(MenuTeclado, SinInicialLibreTomaOtraLetraYSinNingunaQuedaSinTecla) {
  const std::vector<LineaMenu> lineas = {{LineaMenu::Rol::abrirPagina, "Ab", Accion::abrirPagina, "", true},
                                         {LineaMenu::Rol::inicio, "Ab", Accion::alternarInicio, "", true},
                                         {LineaMenu::Rol::salir, "ab", Accion::terminar, "", false}};
  const auto teclas = teclasDeAcceso(lineas);
  EXPECT_EQ(teclas, (std::vector<std::optional<char>>{'a', 'b', std::nullopt}));
  EXPECT_EQ(conTecla("Ab", teclas[1]), "A&b");
}

TEST(MenuTeclado, LosAmpersandDelTextoSeMuestranTalCual) {
  // A state message is shown as it is: its "&" never becomes an access key.
  EXPECT_EQ(conTecla("Lectura & envío", std::nullopt), "Lectura && envío");
  EXPECT_EQ(conTecla("R&D salir", 's'), "R&&D &salir");
}

TEST(MenuTeclado, ElTextoDeAyudaLlevaElEstadoYCabeEnSuCampo) {
  EXPECT_EQ(textoAyuda("Rivivu Quibel", "Rivivu Quibel"), "Rivivu Quibel");
  EXPECT_EQ(textoAyuda("Rivivu Quibel", ""), "Rivivu Quibel");
  EXPECT_EQ(textoAyuda("Rivivu Quibel", "Leyendo el medidor…"), "Rivivu Quibel\nLeyendo el medidor…");
  // Cut to the field without splitting a character: "ó" is one UTF-16 unit, the emoji two.
  EXPECT_EQ(textoAyuda("ab", "códe", 6), "ab\ncó…");
  EXPECT_EQ(textoAyuda("ab", "c\xF0\x9F\x98\x80z", 6), "ab\nc…");
  EXPECT_EQ(textoAyuda("ab", "c\xF0\x9F\x98\x80", 6), "ab\nc\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace rq::teclado
