// The pure pieces of the service, from tables: framing chunk sequences, header lookup,
// Content-Length, the request line, origins, routing decisions and the bytes of answers.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "apoyo.h"
#include "platform/configuracion.h"
#include "platform/texto.h"
#include "server/http.h"
#include "server/rutas.h"
#include "simulacion/reloj_virtual.h"

namespace rq {
namespace {

using http::Paso;
using Accion = http::Paso::Accion;

// ---- framing ----------------------------------------------------------------------------

struct Trozo {
  std::string datos;
  bool completo = false;
  bool error = false;
};

struct CasoMarco {
  const char* nombre;
  std::vector<Trozo> trozos;
  Accion final;           // the outcome of the last chunk; every earlier one must re-arm
  std::string cabecera = {};  // for entregar
  std::string cuerpo = {};    // for entregar
};

std::vector<Trozo> unoPorUno(const std::string& s) {
  std::vector<Trozo> v;
  for (char c : s) v.push_back({std::string(1, c)});
  return v;
}

std::vector<CasoMarco> casosMarco() {
  const std::string get = "GET /estado HTTP/1.1\r\nOrigin: http://localhost:8765\r\n\r\n";
  const std::string cab = "GET /estado HTTP/1.1\r\nOrigin: http://localhost:8765";
  const std::string post = "POST /leer HTTP/1.1\r\n";
  std::vector<CasoMarco> v;
  v.push_back({"un byte por recepción", unoPorUno(get), Accion::entregar, cab, ""});
  v.push_back({"sin Content-Length: entregado al llegar el terminador, cuerpo vacío",
               {{get + "{\"esperar\":5}"}}, Accion::entregar, cab, ""});
  v.push_back({"Content-Length en otra caja y con espacios, cuerpo en otra recepción",
               {{post + "content-LENGTH: \t 13  \r\n\r\n"}, {"{\"esperar\":5}"}}, Accion::entregar,
               post + "content-LENGTH: \t 13  ", "{\"esperar\":5}"});
  v.push_back({"+5 se lee como 5", {{post + "Content-Length: +5\r\n\r\nab"}, {"cde"}}, Accion::entregar,
               post + "Content-Length: +5", "abcde"});
  v.push_back({"abc da 0", {{post + "Content-Length: abc\r\n\r\nxyz"}}, Accion::entregar,
               post + "Content-Length: abc", ""});
  v.push_back({"-1 da 0", {{post + "Content-Length: -1\r\n\r\nxyz"}}, Accion::entregar, post + "Content-Length: -1",
               ""});
  v.push_back({"25 cifras dan 0", {{post + "Content-Length: 1234567890123456789012345\r\n\r\nxyz"}},
               Accion::entregar, post + "Content-Length: 1234567890123456789012345", ""});
  v.push_back({"cuerpo más largo que Content-Length: cortado; la segunda petición no se lee",
               {{post + "Content-Length: 3\r\n\r\nabcdefGET /estado HTTP/1.1\r\n\r\n"}}, Accion::entregar,
               post + "Content-Length: 3", "abc"});
  v.push_back({"cuerpo cortado por el fin del envío", {{post + "Content-Length: 10\r\n\r\nabc"}, {"", true}},
               Accion::entregar, post + "Content-Length: 10", "abc"});
  v.push_back({"fin del envío y últimos bytes en la misma recepción",
               {{post + "Content-Length: 10\r\n\r\nab"}, {"c", true}}, Accion::entregar, post + "Content-Length: 10",
               "abc"});
  v.push_back({"error junto a los últimos bytes de una petición completa",
               {{post + "Content-Length: 4\r\n\r\nab"}, {"cd", false, true}}, Accion::entregar,
               post + "Content-Length: 4", "abcd"});
  v.push_back({"terminador partido entre recepciones", {{"GET / HTTP/1.1\r\n\r"}, {"\n"}}, Accion::entregar,
               "GET / HTTP/1.1", ""});
  v.push_back({"terminador partido en cuatro", {{"GET / HTTP/1.1"}, {"\r"}, {"\n"}, {"\r"}, {"\n"}},
               Accion::entregar, "GET / HTTP/1.1", ""});
  v.push_back({"UTF-8 inválido en la cabecera se vuelve U+FFFD", {{"GET /\xff HTTP/1.1\r\nX: \xc3\r\n\r\n"}},
               Accion::entregar, "GET /\xEF\xBF\xBD HTTP/1.1\r\nX: \xEF\xBF\xBD", ""});
  v.push_back({"líneas con LF solo: cerrada al terminar el envío",
               {{"GET /estado HTTP/1.1\nOrigin: http://localhost:8765\n\n"}, {"", true}}, Accion::cerrar});
  v.push_back({"fin del envío antes del terminador", {{"GET /estado HTTP/1.1\r\n"}, {"", true}}, Accion::cerrar});
  v.push_back({"error antes del terminador", {{"GET /estado HTTP/1.1\r\n"}, {"", false, true}}, Accion::cerrar});
  v.push_back({"error con el cuerpo incompleto", {{post + "Content-Length: 9\r\n\r\nab"}, {"c", false, true}},
               Accion::cerrar});
  {
    // 4 × 16384 = 65536 bytes still re-arm; one more byte closes.
    std::vector<Trozo> t(4, Trozo{std::string(16384, 'a')});
    t.push_back({"a"});
    v.push_back({"más de 65536 bytes sin terminador", t, Accion::cerrar});
  }
  {
    std::vector<Trozo> t(4, Trozo{std::string(16384, 'a') + "\n"});
    v.push_back({"LF solo hasta pasar los 65536 bytes", t, Accion::cerrar});
  }
  {
    // A body announced longer than what may be held: closed once more than 65536 bytes wait.
    std::string h = post + "Content-Length: 100000\r\n\r\n";
    std::vector<Trozo> t{{h}};
    std::size_t total = h.size();
    while (total <= 65536) {
      t.push_back({std::string(16384, 'b')});
      total += 16384;
    }
    v.push_back({"cuerpo anunciado mayor que el límite", t, Accion::cerrar});
  }
  return v;
}

TEST(Enmarcado, TablaDeSecuencias) {
  for (const CasoMarco& caso : casosMarco()) {
    SCOPED_TRACE(caso.nombre);
    http::Marco marco;
    for (std::size_t i = 0; i < caso.trozos.size(); ++i) {
      const Trozo& t = caso.trozos[i];
      Paso paso = http::enmarcar(marco, t.datos, t.completo, t.error);
      if (i + 1 < caso.trozos.size()) {
        ASSERT_EQ(paso.accion, Accion::seguir) << "en la recepción " << i;
        continue;
      }
      ASSERT_EQ(paso.accion, caso.final);
      if (caso.final == Accion::entregar) {
        EXPECT_EQ(paso.peticion.cabecera, caso.cabecera);
        EXPECT_EQ(paso.peticion.cuerpo, caso.cuerpo);
      }
    }
  }
}

TEST(Enmarcado, CuerpoLlegandoByteAByteSeEntregaUnaVezCompleto) {
  const std::string peticion =
      "POST /leer HTTP/1.1\r\nOrigin: http://localhost:8765\r\nContent-Length: 14\r\n\r\n{\"esperar\":30}";
  http::Marco marco;
  int entregas = 0;
  for (std::size_t i = 0; i < peticion.size(); ++i) {
    Paso paso = http::enmarcar(marco, peticion.substr(i, 1), false, false);
    if (paso.accion == Accion::entregar) {
      ++entregas;
      EXPECT_EQ(i + 1, peticion.size());
      EXPECT_EQ(paso.peticion.cuerpo, "{\"esperar\":30}");
    } else {
      EXPECT_EQ(paso.accion, Accion::seguir);
    }
  }
  EXPECT_EQ(entregas, 1);
}

// ---- header lookup and Content-Length -----------------------------------------------------

TEST(Valor, TablaDeCabeceras) {
  struct Caso {
    const char* cabecera;
    const char* nombre;
    std::optional<std::string> esperado;
  };
  const std::vector<Caso> casos{
      {"GET / HTTP/1.1\r\nOrigin: https://a.b", "origin", "https://a.b"},
      {"GET / HTTP/1.1\r\nORIGIN:\t https://a.b \t", "origin", "https://a.b"},
      {"GET / HTTP/1.1\r\n Origin \t: x", "origin", "x"},
      {"GET / HTTP/1.1\r\nOrigin: primero\r\norigin: segundo", "origin", "primero"},
      {"GET / HTTP/1.1\r\nOrigin:\r\nOrigin: b", "origin", "b"},  // nothing after the colon: skipped
      {"GET / HTTP/1.1\r\nOrigin:   \r\nOrigin: b", "origin", ""},  // only spaces: an empty value
      {"GET / HTTP/1.1\r\n::Origin: x", "origin", "x"},           // leading colons skipped
      {"GET / HTTP/1.1\r\nOrigin x\r\nOrigin: y", "origin", "y"},  // no colon: skipped
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:47823", "host", "127.0.0.1:47823"},
      {"GET / HTTP/1.1\r\n\r\n\r\nOrigin: z", "origin", "z"},      // empty lines dropped
      {"Origin: x", "origin", std::nullopt},                       // the request line is never examined
      {"", "origin", std::nullopt},
      {"GET / HTTP/1.1\r\nX: 1\nOrigin: y", "origin", std::nullopt},  // a bare LF ends no line
      {"GET / HTTP/1.1\rOrigin: y", "origin", std::nullopt},           // nor a bare CR
      {"GET / HTTP/1.1\r\nOrigin: \xC2\xA0https://a.b\xE3\x80\x80", "origin", "https://a.b"},  // Unicode spaces
      {"GET / HTTP/1.1\r\nOrigin-X: a\r\nXOrigin: b", "origin", std::nullopt},
      {"GET / HTTP/1.1\r\nContent-Length: 5", "content-length", "5"},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(http::valor(c.cabecera, c.nombre), c.esperado) << c.cabecera;
  }
}

TEST(Valor, LongitudDeCuerpo) {
  struct Caso {
    std::optional<std::string> texto;
    std::int64_t largo;
  };
  const std::vector<Caso> casos{
      {std::nullopt, 0}, {"5", 5}, {"+5", 5}, {"0", 0}, {"007", 7}, {"-1", 0}, {"-0", 0}, {"abc", 0}, {"", 0},
      {"+", 0}, {"-", 0}, {"5 5", 0}, {"5a", 0}, {"0x10", 0}, {"1e3", 0}, {"++5", 0}, {"\xD9\xA3", 0},
      {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 0},
      {"1234567890123456789012345", 0}, {"-9223372036854775808", 0},
  };
  for (const Caso& c : casos) EXPECT_EQ(http::longitudCuerpo(c.texto), c.largo) << c.texto.value_or("(ninguna)");
}

TEST(LineaPeticion, MetodoYRuta) {
  struct Caso {
    const char* cabecera;
    const char* metodo;
    const char* ruta;
  };
  const std::vector<Caso> casos{
      {"GET /estado HTTP/1.1\r\nOrigin: x", "GET", "/estado"},
      {"  POST   /leer   HTTP/1.1  ", "POST", "/leer"},
      {"GET", "GET", "/"},
      {"", "", "/"},
      {"\r\n\r\nGET /x", "GET", "/x"},
      {"GET\t/estado HTTP/1.1", "GET\t/estado", "HTTP/1.1"},  // only the space separates
      {"GET /estado?x=1 HTTP/1.1", "GET", "/estado?x=1"},
  };
  for (const Caso& c : casos) {
    const http::LineaPeticion l = http::lineaPeticion(c.cabecera);
    EXPECT_EQ(l.metodo, c.metodo) << c.cabecera;
    EXPECT_EQ(l.ruta, c.ruta) << c.cabecera;
  }
}

// ---- origins ------------------------------------------------------------------------------

std::string hostEnMayusculas(std::string s) {
  for (std::size_t i = std::string_view("https://").size(); i < s.size(); ++i) {
    s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
  }
  return s;
}

TEST(Origenes, SoloLasDosExactas) {
  const std::string pagina = configuracion::pagina;
  ASSERT_EQ(pagina.rfind("https://", 0), 0u);
  const std::string host = pagina.substr(8);
  struct Caso {
    std::optional<std::string> origen;
    bool permitido;
  };
  const std::vector<Caso> casos{
      {pagina, true},
      {"http://localhost:8765", true},
      {std::nullopt, false},
      {"", false},
      {"null", false},
      {pagina + "/", false},
      {hostEnMayusculas(pagina), false},
      {"HTTPS://" + host, false},
      {pagina + ":443", false},
      {"http://" + host, false},
      {pagina + ".evil.example", false},
      {"https://evil." + host, false},
      {" " + pagina, false},  // exact text: trimming is valor's job, not the rule's
      {"http://localhost:8765/", false},
      {"http://localhost:8766", false},
      {"https://localhost:8765", false},
      {"http://localhost", false},
      {"http://127.0.0.1:8765", false},
      {"http://LOCALHOST:8765", false},
  };
  for (const Caso& c : casos) EXPECT_EQ(http::origenPermitido(c.origen), c.permitido) << c.origen.value_or("(ninguno)");
}

TEST(Origenes, LaCabeceraOriginSeLeeConValor) {
  const std::string pagina = configuracion::pagina;
  struct Caso {
    std::string lineas;
    bool permitido;
  };
  const std::vector<Caso> casos{
      {"ORIGIN: " + pagina, true},
      {"origin:\t  " + pagina + " \t", true},
      {"Origin: " + pagina + "\r\nOrigin: https://otra.example", true},
      {"Origin: https://otra.example\r\nOrigin: " + pagina, false},  // only the first counts
      {"Origin:\r\nOrigin: " + pagina, true},                         // nothing after the colon: skipped
      {"Origin:   \r\nOrigin: " + pagina, false},                     // spaces: an empty origin, refused
      {"Referer: " + pagina, false},
  };
  for (const Caso& c : casos) {
    const http::Peticion p{"GET /estado HTTP/1.1\r\n" + c.lineas, ""};
    const rutas::Decision d = rutas::decidir(p);
    EXPECT_EQ(d.tipo == rutas::Decision::Tipo::estado, c.permitido) << c.lineas;
    if (!c.permitido) {
      EXPECT_EQ(d.respuesta.estado, 403) << c.lineas;
    }
  }
}

// ---- routing ------------------------------------------------------------------------------

TEST(Rutas, TablaDeDecisiones) {
  using Tipo = rutas::Decision::Tipo;
  const std::string ok = "http://localhost:8765";
  struct Caso {
    std::string lineaPeticion;
    std::optional<std::string> origen;
    Tipo tipo;
    int estado;                        // for responder
    std::optional<std::string> error;  // the body's `error`, for responder
    bool eco;                          // the origin is echoed
  };
  const std::vector<Caso> casos{
      {"OPTIONS /leer HTTP/1.1", ok, Tipo::responder, 204, std::nullopt, true},
      {"OPTIONS /sin-ruta HTTP/1.1", ok, Tipo::responder, 204, std::nullopt, true},
      {"OPTIONS /leer HTTP/1.1", std::nullopt, Tipo::responder, 204, std::nullopt, false},
      {"OPTIONS /leer HTTP/1.1", "https://otra.example", Tipo::responder, 204, std::nullopt, false},
      {"GET /estado HTTP/1.1", std::nullopt, Tipo::responder, 403, "origen", false},
      {"GET /estado HTTP/1.1", "https://otra.example", Tipo::responder, 403, "origen", false},
      {"POST /leer HTTP/1.1", std::nullopt, Tipo::responder, 403, "origen", false},
      {"DELETE /nada HTTP/1.1", "https://otra.example", Tipo::responder, 403, "origen", false},
      {"GET /estado HTTP/1.1", ok, Tipo::estado, 0, std::nullopt, true},
      {"POST /leer HTTP/1.1", ok, Tipo::leer, 0, std::nullopt, true},
      {"GET /estado?x=1 HTTP/1.1", ok, Tipo::responder, 404, "ruta", true},
      {"GET /estado/ HTTP/1.1", ok, Tipo::responder, 404, "ruta", true},
      {"GET /estado#a HTTP/1.1", ok, Tipo::responder, 404, "ruta", true},
      {"GET /%65stado HTTP/1.1", ok, Tipo::responder, 404, "ruta", true},
      {"POST /estado HTTP/1.1", ok, Tipo::responder, 404, "ruta", true},
      {"GET /leer HTTP/1.1", ok, Tipo::responder, 404, "ruta", true},
      {"HEAD /estado HTTP/1.1", ok, Tipo::responder, 404, "ruta", true},
      {"get /estado HTTP/1.1", ok, Tipo::responder, 404, "ruta", true},
      {"options /leer HTTP/1.1", ok, Tipo::responder, 404, "ruta", true},
      {"GET", ok, Tipo::responder, 404, "ruta", true},
      {"GET /ESTADO HTTP/1.1", ok, Tipo::responder, 404, "ruta", true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.lineaPeticion + " / " + c.origen.value_or("(sin origen)"));
    std::string cabecera = c.lineaPeticion + "\r\nHost: 127.0.0.1";
    if (c.origen) cabecera += "\r\nOrigin: " + *c.origen;
    const rutas::Decision d = rutas::decidir({cabecera, ""});
    ASSERT_EQ(d.tipo, c.tipo);
    if (c.tipo != Tipo::responder) {
      EXPECT_EQ(d.origen, *c.origen);
      continue;
    }
    EXPECT_EQ(d.respuesta.estado, c.estado);
    EXPECT_EQ(d.respuesta.origen.has_value(), c.eco);
    if (c.eco) {
      EXPECT_EQ(*d.respuesta.origen, *c.origen);
    }
    EXPECT_EQ(d.respuesta.preflight, c.estado == 204);
    if (c.error) {
      ASSERT_TRUE(d.respuesta.cuerpo);
      EXPECT_EQ(*d.respuesta.cuerpo, (nlohmann::json{{"ok", false}, {"error", *c.error}}));
    } else {
      EXPECT_FALSE(d.respuesta.cuerpo);
    }
  }
}

TEST(Rutas, EsperaDelCuerpo) {
  std::string hondo(80000, '[');
  std::string hondoCerrado = hondo + std::string(80000, ']');
  const std::string dentroDeObjeto = "{\"x\":" + hondoCerrado + ",\"esperar\":7}";
  struct Caso {
    std::string cuerpo;
    double espera;
  };
  const std::vector<Caso> casos{
      {"", 60},
      {"{\"esperar\":30}", 30},
      {"{\"esperar\":0}", 1},
      {"{\"esperar\":-5}", 1},
      {"{\"esperar\":2.5}", 2.5},
      {"{\"esperar\":500}", 120},
      {"{\"esperar\":1e400}", 60},  // beyond the double range: not a readable number
      {"{\"esperar\":18446744073709551616}", 120},
      {"{\"esperar\":\"30\"}", 60},
      {"{\"esperar\":null}", 60},
      {"{\"esperar\":true}", 60},
      {"{\"esperar\":[30]}", 60},
      {"{\"esperar\":{\"esperar\":30}}", 60},
      {"{\"otro\":{\"esperar\":30}}", 60},
      {"[{\"esperar\":30}]", 60},
      {"30", 60},
      {"\"x\"", 60},
      {"{\"esperar\":30} x", 60},
      {std::string("{\"esperar\":2}\0garbage", 21), 60},  // a NUL is no end of the text
      {std::string("{\"esperar\":2}\0", 14), 60},
      {"{\"esperar\":30", 60},
      {"{\"esperar\":5,\"esperar\":7}", 7},
      {"{\"esperar\":5,\"esperar\":\"7\"}", 60},
      {" \r\n{ \"esperar\" : 45 }\n", 45},
      {"{\"s\":\"\xff\",\"esperar\":30}", 60},  // invalid UTF-8
      {hondo, 60},
      {hondoCerrado, 60},
      {dentroDeObjeto, 7},
  };
  for (const Caso& c : casos) EXPECT_DOUBLE_EQ(rutas::esperaDe(c.cuerpo), c.espera) << c.cuerpo.substr(0, 60);
}

// ---- answers ------------------------------------------------------------------------------

TEST(Respuestas, PreflightPermitidoByteAByte) {
  const rutas::Decision d = rutas::decidir({"OPTIONS /leer HTTP/1.1\r\nOrigin: http://localhost:8765\r\n"
                                            "Access-Control-Request-Method: DELETE\r\n"
                                            "Access-Control-Request-Headers: X-Otra",
                                            ""});
  EXPECT_EQ(http::construir(d.respuesta),
            "HTTP/1.1 204 No Content\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "Cache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: http://localhost:8765\r\n"
            "Vary: Origin\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Access-Control-Max-Age: 600\r\n"
            "\r\n");
}

TEST(Respuestas, PreflightRechazadoY403ByteAByte) {
  const std::string rechazado = "HTTP/1.1 204 No Content\r\n"
                                "Content-Type: application/json\r\n"
                                "Content-Length: 0\r\n"
                                "Connection: close\r\n"
                                "Cache-Control: no-store\r\n"
                                "\r\n";
  EXPECT_EQ(http::construir(rutas::decidir({"OPTIONS /leer HTTP/1.1", ""}).respuesta), rechazado);
  EXPECT_EQ(http::construir(rutas::decidir({"OPTIONS /leer HTTP/1.1\r\nOrigin: http://localhost:8765/", ""}).respuesta),
            rechazado);
  EXPECT_EQ(http::construir(rutas::decidir({"GET /estado HTTP/1.1", ""}).respuesta),
            "HTTP/1.1 403 Error\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 29\r\n"
            "Connection: close\r\n"
            "Cache-Control: no-store\r\n"
            "\r\n"
            "{\"error\":\"origen\",\"ok\":false}");
  EXPECT_EQ(http::construir(rutas::decidir({"GET /x HTTP/1.1\r\nOrigin: http://localhost:8765", ""}).respuesta),
            "HTTP/1.1 404 Error\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 27\r\n"
            "Connection: close\r\n"
            "Cache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: http://localhost:8765\r\n"
            "Vary: Origin\r\n"
            "\r\n"
            "{\"error\":\"ruta\",\"ok\":false}");
}

TEST(Respuestas, CuerpoDeLecturaByteAByte) {
  // Fractions of a second are dropped from `leido`.
  const Instante fecha = RelojVirtual::instanteInicial() + std::chrono::milliseconds(700);
  const Lectura lectura{"ABC123", {0, 1, 127, 128, 255, 3, 4}, fecha};
  EXPECT_EQ(rutas::bytesLectura(lectura, "http://localhost:8765"),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 93\r\n"
            "Connection: close\r\n"
            "Cache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: http://localhost:8765\r\n"
            "Vary: Origin\r\n"
            "\r\n"
            "{\"leido\":\"2026-03-02T12:00:00Z\",\"ok\":true,\"registros\":[0,1,127,128,255,3,4],\"serie\":\"ABC123\"}");
}

// The status answer kept ready is always the one the snapshot, origin and version asked for
// would build: each change of any of them, also back to an earlier value, gives its own bytes.
TEST(Respuestas, LaRespuestaDeEstadoListaSigueAlResumen) {
  using E = Rivivu::Estado;
  using C = Rivivu::Causa;
  const std::string pagina = "http://localhost:8765";
  const std::string otro = "http://localhost:8766";
  struct Caso {
    Rivivu::Resumen resumen;
    std::string version;
    std::string origen;
  };
  const Rivivu::Resumen base{E::esperando, "Esperando el medidor", false, false, C::desenchufado};
  // Filled one row at a time: MinGW's GCC 12 takes a braced list of these rows for one whose
  // strings may be read uninitialised (-Wmaybe-uninitialized, falsely).
  std::vector<Caso> casos;
  const auto fila = [&casos](E estado, const char* mensaje, bool conectado, bool disponible, C causa,
                             const std::string& version, const std::string& origen) {
    casos.push_back(Caso{Rivivu::Resumen{estado, mensaje, conectado, disponible, causa}, version, origen});
  };
  casos.push_back(Caso{base, "1.0", pagina});
  fila(E::leyendo, "Esperando el medidor", false, false, C::desenchufado, "1.0", pagina);
  fila(E::leyendo, "Leyendo el medidor…", false, false, C::desenchufado, "1.0", pagina);
  fila(E::leyendo, "Leyendo el medidor…", true, false, C::desenchufado, "1.0", pagina);
  fila(E::leyendo, "Leyendo el medidor…", true, true, C::desenchufado, "1.0", pagina);
  fila(E::leyendo, "Leyendo el medidor…", true, true, C::leyendo, "1.0", pagina);
  fila(E::leyendo, "Leyendo el medidor…", true, true, C::leyendo, "1.0", otro);
  fila(E::leyendo, "Leyendo el medidor…", true, true, C::leyendo, "2.0", otro);
  casos.push_back(Caso{base, "1.0", pagina});

  rutas::RespuestaEstado lista;
  for (const Caso& c : casos) {
    const std::string esperada = http::construir(rutas::respuestaEstado(c.resumen, c.version, c.origen));
    const auto bytes = lista.para(c.resumen, c.version, c.origen);
    EXPECT_EQ(*bytes, esperada);
    // Asked again unchanged, the same bytes come back without being built anew.
    EXPECT_EQ(lista.para(c.resumen, c.version, c.origen), bytes);
  }
}

TEST(Respuestas, ContentLengthCuentaLosBytesDelCuerpo) {
  const Lectura vacia{"", {}, RelojVirtual::instanteInicial()};
  const Lectura rara{"Ñandú \"x\" \xff", {255}, RelojVirtual::instanteInicial()};
  const std::vector<std::string> respuestas{
      rutas::bytesLectura(vacia, "http://localhost:8765"),
      rutas::bytesLectura(rara, "http://localhost:8765"),
      http::construir(rutas::respuestaFallo(Rivivu::errorSinMedidor(), "http://localhost:8765", Rivivu::Causa::ocupado)),
      http::construir(rutas::respuestaFallo(Error("usb", 5, "el medidor no responde"), "http://localhost:8765",
                                            Rivivu::Causa::ocupado)),
      http::construir(rutas::respuestaEstado({Rivivu::Estado::error, "Esperando que el medidor muestre Lnk…", true,
                                              false, Rivivu::Causa::esperandoLnk},
                                             "1.2.3",
                                             "http://localhost:8765")),
      http::construir({204, std::nullopt, "http://localhost:8765", true}),
  };
  for (const std::string& bytes : respuestas) {
    const std::string cuerpo = prueba::cuerpoDe(bytes);
    EXPECT_NE(bytes.find("\r\nContent-Length: " + std::to_string(cuerpo.size()) + "\r\n"), std::string::npos) << bytes;
    EXPECT_TRUE(utf8Valido(cuerpo)) << bytes;
    if (!cuerpo.empty()) {
      EXPECT_EQ(cuerpo.find_first_of("\n"), std::string::npos);
      EXPECT_TRUE(nlohmann::json::accept(cuerpo)) << cuerpo;
    }
  }
  EXPECT_EQ(nlohmann::json::parse(prueba::cuerpoDe(respuestas[0]))["registros"], nlohmann::json::array());
  EXPECT_EQ(nlohmann::json::parse(prueba::cuerpoDe(respuestas[2])),
            (nlohmann::json{{"ok", false}, {"error", "sin_medidor"}, {"causa", "ocupado"}}));
  EXPECT_EQ(nlohmann::json::parse(prueba::cuerpoDe(respuestas[3])),
            (nlohmann::json{{"ok", false}, {"error", "el medidor no responde"}}));
  EXPECT_EQ(nlohmann::json::parse(prueba::cuerpoDe(respuestas[4])),
            (nlohmann::json{{"ok", true},
                            {"version", "1.2.3"},
                            {"estado", "error"},
                            {"mensaje", "Esperando que el medidor muestre Lnk…"},
                            {"conectado", true},
                            {"disponible", false},
                            {"causa", "esperando_lnk"}}));
}

TEST(Respuestas, FraseDeRazon) {
  EXPECT_EQ(http::razon(200), "OK");
  EXPECT_EQ(http::razon(204), "No Content");
  for (int codigo : {403, 404, 500, 0}) EXPECT_EQ(http::razon(codigo), "Error");
}

// ---- procesar with stand-ins for the reader and the connection ----------------------------

TEST(Procesar, CadaPeticionTieneUnaSolaRespuesta) {
  auto lector = std::make_shared<prueba::LectorFalso>();
  const rutas::Entorno entorno{lector, "9.9"};
  auto par = [] { return std::make_shared<prueba::ParFalso>(); };

  auto estado = par();
  rutas::procesar({"GET /estado HTTP/1.1\r\nOrigin: http://localhost:8765", ""}, entorno, estado);
  ASSERT_EQ(estado->respuestas.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(prueba::cuerpoDe(estado->respuestas[0]))["version"], "9.9");
  EXPECT_EQ(lector->resumenesHechos(), 1);

  auto leer = par();
  rutas::procesar({"POST /leer HTTP/1.1\r\nOrigin: http://localhost:8765", "{\"esperar\":2.5}"}, entorno, leer);
  EXPECT_TRUE(leer->respuestas.empty()) << "a read is answered only when the reader offers its outcome";
  ASSERT_TRUE(lector->esperarPedidos(1));
  EXPECT_DOUBLE_EQ(lector->espera(0), 2.5);
  // The time-out's answer carries the cause the reader gives at that moment.
  lector->foto = {Rivivu::Estado::error, "Otro programa está usando el medidor: cerralo para que se pueda leer", true,
                  false, Rivivu::Causa::ocupado};
  EXPECT_TRUE(lector->completar(0, Rivivu::errorSinMedidor()));
  ASSERT_EQ(leer->respuestas.size(), 1u);
  EXPECT_EQ(leer->respuestas[0].rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(leer->respuestas[0].find("\r\nAccess-Control-Allow-Origin: http://localhost:8765\r\n"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(prueba::cuerpoDe(leer->respuestas[0])),
            (nlohmann::json{{"ok", false}, {"error", "sin_medidor"}, {"causa", "ocupado"}}));

  auto rechazada = par();
  rutas::procesar({"POST /leer HTTP/1.1", ""}, entorno, rechazada);
  ASSERT_EQ(rechazada->respuestas.size(), 1u);
  EXPECT_EQ(rechazada->respuestas[0].rfind("HTTP/1.1 403 Error\r\n", 0), 0u);
  EXPECT_EQ(lector->resumenesHechos(), 2);
}

// A read whose page has left by the time it is routed (a tab closed as soon as it asked) is
// never filed with the reader, and the departure then withdraws nothing.
TEST(Procesar, LaLecturaDeUnaPaginaQueYaSeFueNoSePide) {
  auto lector = std::make_shared<prueba::LectorFalso>();
  const rutas::Entorno entorno{lector, "9.9"};
  auto par = std::make_shared<prueba::ParFalso>();
  par->sigue = false;
  rutas::procesar({"POST /leer HTTP/1.1\r\nOrigin: http://localhost:8765", ""}, entorno, par);
  par->irse();
  EXPECT_EQ(lector->pedidosHechos(), 0u);
  EXPECT_EQ(lector->retiros(), 0u);
  EXPECT_TRUE(par->respuestas.empty());
}

// A page that leaves does not take the reading: its read is withdrawn when it goes, and refuses
// what it is offered once it is known to be gone. Every page still there gets the same bytes.
TEST(Procesar, LaPaginaQueSeVaNoSeLlevaLaLectura) {
  auto lector = std::make_shared<prueba::LectorFalso>();
  const rutas::Entorno entorno{lector, "9.9"};
  const std::string pedido = "POST /leer HTTP/1.1\r\nOrigin: http://localhost:8765";
  std::vector<std::shared_ptr<prueba::ParFalso>> pares;
  for (int i = 0; i < 3; ++i) {
    pares.push_back(std::make_shared<prueba::ParFalso>());
    rutas::procesar({pedido, ""}, entorno, pares.back());
  }
  ASSERT_TRUE(lector->esperarPedidos(3));

  pares[0]->irse();  // noticed while waiting: withdrawn
  EXPECT_TRUE(lector->esperarRetiro(0));
  pares[1]->sigue = false;  // gone, but not noticed yet when the reading comes

  auto lectura = std::make_shared<const Lectura>(Lectura{"QX", {1, 2, 3, 4}, RelojVirtual::instanteInicial()});
  EXPECT_FALSE(lector->ofrecer(1, lectura)) << "a peer known gone refuses the reading";
  EXPECT_TRUE(lector->ofrecer(2, lectura));
  EXPECT_TRUE(pares[1]->respuestas.empty());
  ASSERT_EQ(pares[2]->respuestas.size(), 1u);
  EXPECT_EQ(lector->retiros(), 1u);

  // Another waiter of the same reading gets the very same bytes.
  auto otra = std::make_shared<prueba::ParFalso>();
  rutas::procesar({pedido, ""}, entorno, otra);
  ASSERT_TRUE(lector->esperarPedidos(4));
  EXPECT_TRUE(lector->ofrecer(3, lectura));
  EXPECT_EQ(otra->compartidas[0], pares[2]->compartidas[0]);
  EXPECT_EQ(otra->respuestas[0], rutas::bytesLectura(*lectura, "http://localhost:8765"));
}

}  // namespace
}  // namespace rq
