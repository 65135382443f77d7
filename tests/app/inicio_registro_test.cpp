// Windows' login start in the registry of this test's Wine prefix (the build's own): the Run
// value written and removed by the menu's toggle, the Startup settings' "turned off" counted as
// off and taken away when the user turns it on again, and the computer's value that only an
// administrator can turn off. Under a value name of the test's own, so that nothing else in the
// prefix is touched.
#include <windows.h>

#include <gtest/gtest.h>

#include "app/inicio.h"
#include "platform/plataforma.h"
#include "platform/windows.h"

namespace rq {
namespace {

using Inicio::Entrada;

class InicioRegistro : public ::testing::Test {
 protected:
  InicioRegistro() : d(plataforma::windows(plataforma::actual())) {
    d.valorInicio = nombre.c_str();
    limpiar();
  }
  ~InicioRegistro() override { limpiar(); }

  void limpiar() {
    for (HKEY raiz : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      for (const char* clave : {d.claveInicio, d.claveAprobacion}) {
        ::RegDeleteKeyValueW(raiz, windows::utf16(clave).c_str(), windows::utf16(nombre).c_str());
      }
    }
  }
  static bool poner(HKEY raiz, const char* clave, const std::string& valor, DWORD tipo, const void* datos, DWORD largo) {
    return ::RegSetKeyValueW(raiz, windows::utf16(clave).c_str(), windows::utf16(valor).c_str(), tipo, datos, largo) ==
           ERROR_SUCCESS;
  }
  bool apagarDesdeConfiguracion(HKEY raiz) {
    const unsigned char apagado[12] = {0x03, 0, 0, 0, 0xd4, 0x0d, 0x43, 0x8d, 0xc8, 0x3b, 0xd9, 0x01};
    return poner(raiz, d.claveAprobacion, nombre, REG_BINARY, apagado, sizeof apagado);
  }

  const std::string nombre = "Rivivu Quibel (prueba " + std::to_string(::GetCurrentProcessId()) + ")";
  plataforma::Descripcion d;
  const std::string exe = "C:\\Users\\José\\AppData\\Local\\Programs\\Rivivu Quibel\\rivivu-quibel.exe";
};

TEST_F(InicioRegistro, ElMenuEscribeYBorraElValorDeRun) {
  EXPECT_FALSE(Inicio::activo(d));
  EXPECT_EQ(Inicio::entrada(d), std::nullopt);
  ASSERT_TRUE(Inicio::encender(exe, d)) << Inicio::encender(exe, d).motivo;
  EXPECT_TRUE(Inicio::activo(d));
  EXPECT_EQ(Inicio::entrada(d), "\"" + exe + "\" --al-iniciar-sesion") << "UTF-8 in, UTF-8 out";

  // Windows' Startup settings turned it off: off for the agent too, and turning it on in the
  // menu takes their value away.
  ASSERT_TRUE(apagarDesdeConfiguracion(HKEY_CURRENT_USER));
  EXPECT_FALSE(Inicio::activo(d));
  ASSERT_TRUE(Inicio::encender(exe, d));
  EXPECT_TRUE(Inicio::activo(d));

  ASSERT_TRUE(Inicio::apagar(exe, d));
  EXPECT_FALSE(Inicio::activo(d));
  EXPECT_EQ(Inicio::entrada(d), std::nullopt);
  Inicio::desactivar(d);  // already gone: no error
}

TEST_F(InicioRegistro, ElValorDeLaComputadoraSoloLoApagaUnAdministrador) {
  const std::wstring linea = windows::utf16("\"C:\\Program Files\\Rivivu Quibel\\rivivu-quibel.exe\" --al-iniciar-sesion");
  ASSERT_TRUE(poner(HKEY_LOCAL_MACHINE, d.claveInicio, nombre, REG_SZ, linea.c_str(),
                    static_cast<DWORD>((linea.size() + 1) * sizeof(wchar_t))));
  EXPECT_TRUE(Inicio::activo(d));
  const Inicio::Escritura apagado = Inicio::apagar(exe, d);
  EXPECT_FALSE(apagado);
  EXPECT_NE(apagado.motivo.find("administrador"), std::string::npos) << apagado.motivo;
  EXPECT_TRUE(Inicio::activo(d));
  // Turned off for the computer in Windows' Startup settings: off, and the menu writes this
  // user's own value.
  ASSERT_TRUE(apagarDesdeConfiguracion(HKEY_LOCAL_MACHINE));
  EXPECT_FALSE(Inicio::activo(d));
  ASSERT_TRUE(Inicio::encender(exe, d));
  EXPECT_TRUE(Inicio::activo(d));
  EXPECT_EQ(Inicio::entrada(d), "\"" + exe + "\" --al-iniciar-sesion");
}

}  // namespace
}  // namespace rq
