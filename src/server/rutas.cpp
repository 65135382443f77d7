#include "server/rutas.h"

#include <optional>
#include <utility>

#include "platform/texto.h"

namespace rq::rutas {
namespace {

using json = nlohmann::json;

// Streams through a JSON text and keeps the number given to `esperar` in the top-level object
// (the last such member, as a parsed object would keep). The parser is iterative, so deep
// nesting costs only its own small stack of states, and nothing is built in memory.
class EsperaSax final : public nlohmann::json_sax<json> {
 public:
  std::optional<double> espera;

  bool null() override { return escalar(std::nullopt); }
  bool boolean(bool) override { return escalar(std::nullopt); }
  bool number_integer(number_integer_t v) override { return escalar(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return escalar(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return escalar(static_cast<double>(v)); }
  bool string(string_t&) override { return escalar(std::nullopt); }
  bool binary(binary_t&) override { return escalar(std::nullopt); }
  bool start_object(std::size_t) override { return abrir(true); }
  bool start_array(std::size_t) override { return abrir(false); }
  bool end_object() override { return cerrar(); }
  bool end_array() override { return cerrar(); }
  bool key(string_t& k) override {
    clave_ = profundidad_ == 1 && raizObjeto_ && k == "esperar";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool escalar(std::optional<double> v) {
    if (clave_) espera = v;
    clave_ = false;
    return true;
  }
  bool abrir(bool objeto) {
    if (profundidad_ == 0) raizObjeto_ = objeto;
    if (clave_) espera.reset();
    clave_ = false;
    ++profundidad_;
    return true;
  }
  bool cerrar() {
    --profundidad_;
    return true;
  }

  std::size_t profundidad_ = 0;
  bool raizObjeto_ = false;
  bool clave_ = false;
};

json errorJson(std::string_view palabra) { return json{{"ok", false}, {"error", std::string(palabra)}}; }

}  // namespace

double esperaDe(std::string_view cuerpo) {
  constexpr double porDefecto = 60.0;
  EsperaSax sax;
  const bool ok = json::sax_parse(cuerpo.begin(), cuerpo.end(), &sax, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  if (!ok || !sax.espera) return porDefecto;
  const double e = *sax.espera;
  if (e < 1.0) return 1.0;
  if (e > 120.0) return 120.0;
  return e;
}

Decision decidir(const http::Peticion& peticion) {
  const http::LineaPeticion linea = http::lineaPeticion(peticion.cabecera);
  std::optional<std::string> origen = http::valor(peticion.cabecera, "origin");
  const bool permitido = http::origenPermitido(origen);

  Decision d;
  if (linea.metodo == "OPTIONS") {
    d.respuesta = {204, std::nullopt, permitido ? std::move(origen) : std::nullopt, true};
    return d;
  }
  if (!permitido) {
    d.respuesta = {403, errorJson("origen"), std::nullopt, false};
    return d;
  }
  if (linea.metodo == "GET" && linea.ruta == "/estado") {
    d.tipo = Decision::Tipo::estado;
    d.origen = std::move(*origen);
    return d;
  }
  if (linea.metodo == "POST" && linea.ruta == "/leer") {
    d.tipo = Decision::Tipo::leer;
    d.origen = std::move(*origen);
    d.esperar = esperaDe(peticion.cuerpo);
    return d;
  }
  d.respuesta = {404, errorJson("ruta"), std::move(origen), false};
  return d;
}

http::Respuesta respuestaEstado(const Rivivu::Resumen& resumen, std::string_view version, std::string origen) {
  json cuerpo{{"ok", true},
              {"version", std::string(version)},
              {"estado", std::string(Rivivu::texto(resumen.estado))},
              {"mensaje", resumen.mensaje},
              {"conectado", resumen.conectado},
              {"disponible", resumen.disponible}};
  return {200, std::move(cuerpo), std::move(origen), false};
}

json cuerpoLectura(const Lectura& lectura) {
  json registros = json::array();
  for (std::uint8_t b : lectura.registros) registros.push_back(static_cast<int>(b));
  return json{{"ok", true}, {"serie", lectura.serie}, {"registros", std::move(registros)},
              {"leido", iso8601(lectura.fecha)}};
}

http::Respuesta respuestaLectura(const Rivivu::Resultado& resultado, std::string origen) {
  if (const auto* lectura = std::get_if<Lectura>(&resultado)) {
    return {200, cuerpoLectura(*lectura), std::move(origen), false};
  }
  const Error& error = std::get<Error>(resultado);
  return {200, errorJson(error.dominio() == "rivivu" ? std::string("sin_medidor") : error.descripcion()),
          std::move(origen), false};
}

void procesar(const http::Peticion& peticion, std::string_view version, Lector& lector,
              std::function<void(http::Respuesta)> responder) {
  Decision d = decidir(peticion);
  switch (d.tipo) {
    case Decision::Tipo::responder:
      responder(std::move(d.respuesta));
      return;
    case Decision::Tipo::estado:
      responder(respuestaEstado(lector.resumen(), version, std::move(d.origen)));
      return;
    case Decision::Tipo::leer:
      lector.pedir(d.esperar, [responder = std::move(responder), origen = std::move(d.origen)](
                                  Rivivu::Resultado resultado) { responder(respuestaLectura(resultado, origen)); });
      return;
  }
}

}  // namespace rq::rutas
