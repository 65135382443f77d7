// The single instance on Windows: a named mutex in the session's namespace, under an identifier
// of the test's own. The one who made it is the instance; the mutex goes with its last handle.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

#include "app/candado.h"

namespace rq {
namespace {

TEST(CandadoWindows, ElPrimeroEsLaInstanciaHastaQueTermina) {
  const std::string identificador = "com.tarsen.rivivu-quibel.prueba-" + std::to_string(::GetCurrentProcessId());
  auto primero = std::make_unique<CandadoInstancia>();
  EXPECT_EQ(primero->instancias(""), 0u);
  ASSERT_EQ(primero->instancias(identificador), 1u);
  EXPECT_EQ(primero->instancias(identificador), 1u) << "asked again, still this one";
  EXPECT_EQ(primero->archivo().u8string(), u8"Local\\" + std::u8string(identificador.begin(), identificador.end()));
  EXPECT_EQ(primero->carpetaPropia(), std::nullopt);

  CandadoInstancia segundo;
  EXPECT_EQ(segundo.instancias(identificador), 2u);
  // A backslash is the namespace's separator: it cannot take the name elsewhere.
  CandadoInstancia otro;
  EXPECT_EQ(otro.instancias(identificador + "\\x"), 1u);

  primero.reset();  // the running one ends
  CandadoInstancia tercero;
  EXPECT_EQ(tercero.instancias(identificador), 1u);
}

}  // namespace
}  // namespace rq
