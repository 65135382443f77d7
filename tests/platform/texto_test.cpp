#include "platform/texto.h"

#include <gtest/gtest.h>

namespace rq {
namespace {

TEST(Texto, Iso8601IsUtcToTheSecond) {
  using namespace std::chrono;
  const Instante t{sys_days(year(2026) / December / 18).time_since_epoch() + hours(22) + minutes(3) +
                   seconds(9) + microseconds(999999)};
  EXPECT_EQ(iso8601(t), "2026-12-18T22:03:09Z");
  EXPECT_EQ(iso8601(Instante{}), "1970-01-01T00:00:00Z");
}

TEST(Texto, FormatsLikePrintf) {
  EXPECT_EQ(formatear("lectura OK en %.1f s (%d bytes)", 2.25, 130), "lectura OK en 2.2 s (130 bytes)");
  EXPECT_EQ(formatear("%s", ""), "");
  EXPECT_EQ(formatear("%d", -7), "-7");
}

struct CasoRecorte {
  const char* entrada;
  const char* salida;
};

class Recortar : public testing::TestWithParam<CasoRecorte> {};

TEST_P(Recortar, RemovesSpaceSeparatorsAndTabsAtBothEndsOnly) {
  EXPECT_EQ(recortar(GetParam().entrada), GetParam().salida);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, Recortar,
    testing::Values(CasoRecorte{"  abc  ", "abc"}, CasoRecorte{"\tabc\t", "abc"},
                    CasoRecorte{"\xE3\x80\x80" "abc" "\xE3\x80\x80", "abc"},        // U+3000
                    CasoRecorte{"\xC2\xA0" "a b" "\xC2\xA0", "a b"},                 // U+00A0
                    CasoRecorte{"\xE2\x80\xAF" "x" "\xE2\x80\x8A", "x"},             // U+202F, U+200A
                    CasoRecorte{"\xE2\x80\x8B" "x" "\xE2\x80\x8B", "\xE2\x80\x8B" "x" "\xE2\x80\x8B"},  // U+200B stays
                    CasoRecorte{"\r\nx\n", "\r\nx\n"},                               // not space separators
                    CasoRecorte{" \xFF ", "\xFF"},                                   // invalid bytes stay
                    CasoRecorte{" \t ", ""}, CasoRecorte{"", ""}));

TEST(Texto, Utf8ValidationAndReplacement) {
  EXPECT_TRUE(utf8Valido("cortó · …"));
  EXPECT_FALSE(utf8Valido("\xC3"));
  EXPECT_FALSE(utf8Valido("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(utf8Valido("\xC0\xAF"));      // overlong
  EXPECT_EQ(utf8ConReemplazo("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8ConReemplazo("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");  // a truncated sequence is one U+FFFD
  EXPECT_EQ(utf8ConReemplazo("ñ"), "ñ");
  EXPECT_EQ(minusculasAscii("Content-LENGTH Ñ"), "content-length Ñ");
}

}  // namespace
}  // namespace rq
