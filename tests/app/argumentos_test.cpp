// The command line, row by row.
#include "app/argumentos.h"

#include <gtest/gtest.h>

namespace rq {
namespace {

struct FilaArgumentos {
  const char* caso;
  std::vector<std::string_view> argumentos;
  OrdenLinea::Accion accion;
  bool aErrores;
  int codigo;
  const char* empiezaCon;  // the printed text's beginning
};

TEST(Argumentos, CadaOrdenSuSalidaYSuCodigo) {
  using A = OrdenLinea::Accion;
  const FilaArgumentos filas[] = {
      {"sin argumentos arranca", {}, A::arrancar, false, 0, ""},
      {"versión", {"--version"}, A::imprimir, false, 0, "Rivivu Quibel 1.2.3\n"},
      {"ayuda", {"--help"}, A::imprimir, false, 0, "Uso: rivivu-quibel [--version | --help]\n"},
      {"ayuda corta", {"-h"}, A::imprimir, false, 0, "Uso: rivivu-quibel"},
      {"opción desconocida", {"--verbose"}, A::imprimir, true, 2, "rivivu-quibel: opción desconocida «--verbose»\n\nUso: "},
      {"versión con una sola raya", {"-version"}, A::imprimir, true, 2, "rivivu-quibel: opción desconocida «-version»"},
      {"solo la raya doble", {"--"}, A::imprimir, true, 2, "rivivu-quibel: opción desconocida «--»"},
      {"un argumento que no es opción", {"archivo.txt"}, A::imprimir, true, 2,
       "rivivu-quibel: no espera argumentos, y recibió «archivo.txt»"},
      {"argumento vacío", {""}, A::imprimir, true, 2, "rivivu-quibel: no espera argumentos, y recibió «»"},
      {"versión con algo detrás", {"--version", "x"}, A::imprimir, true, 2,
       "rivivu-quibel: sobran argumentos después de «--version»"},
      {"dos opciones conocidas", {"--help", "--version"}, A::imprimir, true, 2, "rivivu-quibel: sobran argumentos"},
      {"el número de proceso que pasa Finder", {"-psn_0_1234567"}, A::arrancar, false, 0, ""},
      {"el número de proceso y una opción", {"-psn_0_42", "--version"}, A::imprimir, false, 0, "Rivivu Quibel 1.2.3\n"},
      {"algo parecido que no lo es", {"-psn"}, A::imprimir, true, 2, "rivivu-quibel: opción desconocida «-psn»"},
  };
  for (const FilaArgumentos& f : filas) {
    SCOPED_TRACE(f.caso);
    const OrdenLinea orden = leerArgumentos(f.argumentos, "1.2.3");
    EXPECT_EQ(orden.accion, f.accion);
    EXPECT_EQ(orden.aErrores, f.aErrores);
    EXPECT_EQ(orden.codigo, f.codigo);
    EXPECT_TRUE(orden.texto.starts_with(f.empiezaCon)) << orden.texto;
    // A wrong argument also shows the usage, after the error.
    if (orden.codigo == 2) {
      EXPECT_NE(orden.texto.find("\n\n" + usoLinea("rivivu-quibel")), std::string::npos);
    }
  }
}

// Windows' login start runs the agent with its mark: a start, nothing printed. Only the mark
// alone, and only where the platform has one.
TEST(Argumentos, LaMarcaDelInicioDeSesionArranca) {
  using A = OrdenLinea::Accion;
  constexpr std::string_view marca = "--al-iniciar-sesion";
  EXPECT_EQ(leerArgumentos({marca}, "1.2.3", marca).accion, A::arrancar);
  EXPECT_EQ(leerArgumentos({}, "1.2.3", marca).accion, A::arrancar);
  EXPECT_EQ(leerArgumentos({marca, "--version"}, "1.2.3", marca).codigo, 2);
  EXPECT_EQ(leerArgumentos({"--AL-INICIAR-SESION"}, "1.2.3", marca).codigo, 2);
  EXPECT_EQ(leerArgumentos({marca}, "1.2.3").codigo, 2) << "no mark on this platform: an unknown option";
  EXPECT_EQ(leerArgumentos({""}, "1.2.3", "").codigo, 2);
}

TEST(Argumentos, LaAyudaNombraLasDosOpcionesYElPuerto) {
  const std::string uso = usoLinea("rivivu-quibel");
  EXPECT_NE(uso.find("--version"), std::string::npos);
  EXPECT_NE(uso.find("--help"), std::string::npos);
  EXPECT_NE(uso.find("47823"), std::string::npos);
  EXPECT_EQ(uso.back(), '\n');
}

}  // namespace
}  // namespace rq
