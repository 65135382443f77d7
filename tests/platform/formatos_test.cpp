#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "carpeta_temporal.h"
#include "platform/archivos.h"
#include "platform/json.h"
#include "platform/plist.h"
#include "platform/uuid.h"

namespace rq {
namespace {

TEST(Json, ReadsOnlyObjectsAndArraysAtTopLevel) {
  EXPECT_TRUE(leerJson(R"({"esperar": 30})").has_value());
  EXPECT_TRUE(leerJson("[1, 2]").has_value());
  for (const char* rechazado : {"30", "\"30\"", "true", "null", "", "{", "{\"a\":1} x", "{\"a\":\"\xFF\"}"}) {
    EXPECT_FALSE(leerJson(rechazado).has_value()) << rechazado;
  }
  EXPECT_DOUBLE_EQ((*leerJson(R"({"esperar": 2.5})"))["esperar"].get<double>(), 2.5);
}

TEST(Json, WritesCompactUtf8) {
  const nlohmann::json valor = {{"ok", true}, {"registros", {0, 255}}, {"mensaje", "Leyendo el medidor…"}};
  const std::string texto = escribirJson(valor);
  EXPECT_EQ(escribirJson({{"ok", true}, {"n", {1, 2}}}), R"({"n":[1,2],"ok":true})");
  EXPECT_EQ(texto.find('\n'), std::string::npos);
  EXPECT_EQ(*leerJson(texto), valor);
  EXPECT_NE(texto.find("…"), std::string::npos);
  EXPECT_EQ(escribirJson({{"a", "\xFF"}}), "{\"a\":\"\xEF\xBF\xBD\"}");
}

TEST(Uuid, FreshValuesAreVersion4AndDistinct) {
  std::set<Uuid> vistos;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = Uuid::nuevo();
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    vistos.insert(u);
  }
  EXPECT_EQ(vistos.size(), 1000u);
  EXPECT_EQ(Uuid::nuevo().texto().size(), 36u);
}

TEST(Plist, EscapesTextAndAlwaysGivesWellFormedXml) {
  EXPECT_EQ(escaparXml("a&b<c>\"'"), "a&amp;b&lt;c&gt;&quot;&apos;");
  EXPECT_EQ(escaparXml("x\x01y\xFF"), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(escaparXml("Ñandú"), "Ñandú");
}

// The document is read back by a real property-list reader (Python's plistlib).
TEST(Plist, ARealReaderGetsBackTheDictionary) {
  const DiccionarioPlist dic = {
      {"Label", std::string("com.tarsen.rivivu-quibel")},
      {"ProgramArguments", std::vector<std::string>{"/opt/A&B <ñ>/rivivu-quibel"}},
      {"RunAtLoad", true},
      {"KeepAlive", false},
      {"ProcessType", std::string("Interactive")},
  };
  const prueba::CarpetaTemporal carpeta("rq-plist");
  archivos::escribirPlano(carpeta / "p.plist", plistXml(dic));
  const std::string orden = std::string(RQ_PYTHON) +
                            " -c \"import plistlib,json,sys; print(json.dumps(plistlib.load(open(sys.argv[1],'rb')),"
                            " sort_keys=True, ensure_ascii=False))\" " +
                            (carpeta / "p.plist").string();
  FILE* salida = popen(orden.c_str(), "r");
  ASSERT_NE(salida, nullptr);
  std::string leido;
  char bloque[512];
  while (size_t n = fread(bloque, 1, sizeof bloque, salida)) leido.append(bloque, n);
  EXPECT_EQ(pclose(salida), 0);
  const nlohmann::json esperado = {{"Label", "com.tarsen.rivivu-quibel"},
                                   {"ProgramArguments", {"/opt/A&B <ñ>/rivivu-quibel"}},
                                   {"RunAtLoad", true},
                                   {"KeepAlive", false},
                                   {"ProcessType", "Interactive"}};
  EXPECT_EQ(nlohmann::json::parse(leido), esperado);
}

}  // namespace
}  // namespace rq
