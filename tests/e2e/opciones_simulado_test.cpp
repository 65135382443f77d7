// The development agent's command line: what each option sets, and the errors of use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "ocupante.h"
#include "opciones.h"

namespace rq::simulado {
namespace {

Opciones opciones(const std::vector<std::string>& args) {
  auto p = leerOpciones(args);
  if (auto* e = std::get_if<ErrorDeUso>(&p)) ADD_FAILURE() << e->mensaje;
  return std::holds_alternative<Opciones>(p) ? std::get<Opciones>(p) : Opciones{};
}

std::string error(const std::vector<std::string>& args) {
  auto p = leerOpciones(args);
  if (auto* e = std::get_if<ErrorDeUso>(&p)) return e->mensaje;
  return "";
}

class ArchivoTemporal {
 public:
  explicit ArchivoTemporal(const std::vector<unsigned char>& bytes)
      : ruta_(std::filesystem::temp_directory_path() /
              ("rq-simulado-" + std::to_string(getpid()) + "-" + std::to_string(contador_++) + ".bin")) {
    std::ofstream(ruta_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  }
  ~ArchivoTemporal() { std::filesystem::remove(ruta_); }
  std::string ruta() const { return ruta_.string(); }

 private:
  static inline int contador_ = 0;
  std::filesystem::path ruta_;
};

TEST(SimuladoOpciones, SinArgumentosUnMedidorEnchufadoQueContestaElEjemplo) {
  const Opciones o = opciones({});
  EXPECT_EQ(o.serie, "SIM-0001");
  EXPECT_EQ(o.registros, registrosDeEjemplo());
  EXPECT_TRUE(o.enchufado);
  EXPECT_EQ(o.conectarTras, 0.0);
  EXPECT_EQ(o.fallos, 0);
  EXPECT_FALSE(o.desenchufarTras);
  EXPECT_FALSE(o.reenchufarTras);
  EXPECT_EQ(o.fallaAlAbrir, herramientas::FallaAlAbrir::ninguna);
  EXPECT_FALSE(o.traza);
}

TEST(SimuladoOpciones, ElEjemploTerminaConLaMarcaYNoLaTieneAntes) {
  const auto r = registrosDeEjemplo();
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[r.size() - 2], 0x03);
  EXPECT_EQ(r.back(), 0x04);
  for (std::size_t i = 0; i + 3 < r.size(); ++i) EXPECT_FALSE(r[i] == 0x03 && r[i + 1] == 0x04) << i;
}

TEST(SimuladoOpciones, CadaOpcionConSuValorSeparadoOTrasIgual) {
  const Opciones a = opciones({"--serie", "ABC 123", "--conectar-tras", "2.5", "--fallos", "3",
                               "--desenchufar-tras", "10", "--reenchufar-tras=0.5", "--traza"});
  EXPECT_EQ(a.serie, "ABC 123");
  EXPECT_EQ(a.conectarTras, 2.5);
  EXPECT_EQ(a.fallos, 3);
  EXPECT_EQ(a.desenchufarTras, 10.0);
  EXPECT_EQ(a.reenchufarTras, 0.5);
  EXPECT_TRUE(a.traza);

  EXPECT_FALSE(opciones({"--desenchufado"}).enchufado);
  EXPECT_EQ(opciones({"--falla-al-abrir", "permiso"}).fallaAlAbrir, herramientas::FallaAlAbrir::permiso);
  EXPECT_EQ(opciones({"--falla-al-abrir=ocupado"}).fallaAlAbrir, herramientas::FallaAlAbrir::ocupado);
  EXPECT_EQ(opciones({"--serie="}).serie, "");  // a meter without serial number
}

TEST(SimuladoOpciones, PideAyuda) {
  for (const char* a : {"-h", "--help", "--ayuda"}) {
    EXPECT_TRUE(std::holds_alternative<Ayuda>(leerOpciones({"--serie", "X", a}))) << a;
  }
  const std::string ayuda = textoAyuda("rivivu-quibel-simulado");
  for (const char* o : {"--serie", "--registros", "--conectar-tras", "--desenchufado", "--fallos",
                        "--desenchufar-tras", "--reenchufar-tras", "--falla-al-abrir", "--traza", "SIGUSR1"}) {
    EXPECT_NE(ayuda.find(o), std::string::npos) << o;
  }
}

TEST(SimuladoOpciones, ElArchivoDeRegistrosSeLeeEnteroConSusBytesCrudos) {
  const std::vector<unsigned char> bytes = {0x00, 0xFF, 0x0D, 0x0A, 0x1A, 0x03, 0x04};
  ArchivoTemporal f(bytes);
  const Opciones o = opciones({"--registros", f.ruta()});
  EXPECT_EQ(o.registros, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(o.archivoRegistros, f.ruta());
}

TEST(SimuladoOpciones, RegistrosQueNoTerminanConLaMarcaSonUnError) {
  for (const auto& bytes : std::vector<std::vector<unsigned char>>{{}, {0x04}, {0x03, 0x04, 0x00}, {0x04, 0x03}}) {
    ArchivoTemporal f(bytes);
    EXPECT_NE(error({"--registros", f.ruta()}).find("0x03 0x04"), std::string::npos);
  }
  EXPECT_NE(error({"--registros", "/no/existe/registros.bin"}).find("no se pudo abrir"), std::string::npos);
}

TEST(SimuladoOpciones, ErroresDeUso) {
  struct Caso {
    std::vector<std::string> args;
    const char* dice;
  };
  const std::vector<Caso> casos = {
      {{"--nada"}, "opción desconocida"},
      {{"extra"}, "opción desconocida"},
      {{"--serie"}, "le falta su valor"},
      {{"--fallos"}, "le falta su valor"},
      {{"--registros", ""}, "le falta su valor"},
      {{"--fallos", "-1"}, "--fallos"},
      {{"--fallos", "2.5"}, "--fallos"},
      {{"--fallos", "1001"}, "--fallos"},
      {{"--conectar-tras", "-1"}, "segundos"},
      {{"--conectar-tras", "1e9"}, "segundos"},
      {{"--conectar-tras", "nan"}, "segundos"},
      {{"--desenchufar-tras", "2s"}, "segundos"},
      {{"--reenchufar-tras", ""}, "segundos"},
      {{"--serie", std::string(serieMaxima + 1, 'A')}, "más de 62"},
      {{"--serie", "A\tB"}, "imprimibles"},
      {{"--serie", "ñ"}, "imprimibles"},
      {{"--traza=si"}, "no lleva valor"},
      {{"--desenchufado", "--conectar-tras", "1"}, "no se pueden usar juntas"},
      {{"--falla-al-abrir"}, "le falta su valor"},
      {{"--falla-al-abrir", "siempre"}, "permiso u ocupado"},
      {{"--bulk"}, "opción desconocida"},  // the emulated meter's own, not the development agent's
  };
  for (const Caso& c : casos) {
    EXPECT_NE(error(c.args).find(c.dice), std::string::npos)
        << ::testing::PrintToString(c.args) << " -> '" << error(c.args) << "'";
  }
}

TEST(SimuladoOpciones, OrigenSoloExactoYRepetible) {
  EXPECT_TRUE(opciones({}).origenes.empty());
  EXPECT_EQ(opciones({"--origen", "http://localhost:3000", "--origen=https://mi-pagina.test", "--origen", "http://[::1]:8080"})
                .origenes,
            (std::vector<std::string>{"http://localhost:3000", "https://mi-pagina.test", "http://[::1]:8080"}));
  const struct {
    const char* origen;
    const char* problema;  // in the message
  } malos[] = {
      {"localhost:3000", "empieza con http:// o https://"},
      {"ftp://localhost", "empieza con http:// o https://"},
      {"http://", "falta el nombre del host"},
      {"http://localhost:3000/", "sin ruta ni barra después"},
      {"http://localhost/", "un origen no lleva ruta ni barra final"},
      {"https://pagina.test/app", "un origen no lleva ruta ni barra final"},
      {"http://Localhost:3000", "el host va en minúsculas"},
      {"http://localHost", "el host va en minúsculas"},
      {"http://localhost:", "el puerto es un número de 1 a 65535"},
      {"http://localhost:0", "el puerto es un número de 1 a 65535"},
      {"http://localhost:65536", "el puerto es un número de 1 a 65535"},
      {"http://localhost:80", "el navegador no escribe el puerto de su esquema"},
      {"https://pagina.test:443", "el navegador no escribe el puerto de su esquema"},
      {"http://usuario@localhost", "solo letras en minúscula"},
      {"http://[::1", "entre corchetes"},
  };
  for (const auto& m : malos) {
    SCOPED_TRACE(m.origen);
    const std::string e = error({"--origen", m.origen});
    EXPECT_NE(e.find(std::string("--origen ") + m.origen + ": no es un origen exacto"), std::string::npos) << e;
    EXPECT_NE(e.find(m.problema), std::string::npos) << e;
  }
  EXPECT_NE(error({"--origen"}).find("--origen"), std::string::npos);
}

TEST(SimuladoOcupante, LaVersionDelAgenteQueYaAtiende) {
  const std::string cabecera = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  EXPECT_EQ(versionDeAgente(cabecera + R"({"ok":true,"version":"1.0.3","estado":"esperando"})"), "1.0.3");
  EXPECT_EQ(versionDeAgente(cabecera + R"({"ok":true,"version":"dev"})"), "dev");
  EXPECT_EQ(versionDeAgente("HTTP/1.1 403 Error\r\n\r\n" + std::string(R"({"ok":false,"error":"origen"})")), std::nullopt);
  EXPECT_EQ(versionDeAgente(cabecera + "<html>"), std::nullopt);
  EXPECT_EQ(versionDeAgente(cabecera + R"({"ok":true,"version":7})"), std::nullopt);
  EXPECT_EQ(versionDeAgente("SSH-2.0-OpenSSH_9.2\r\n"), std::nullopt);
  EXPECT_EQ(versionDeAgente(""), std::nullopt);
}

}  // namespace
}  // namespace rq::simulado
