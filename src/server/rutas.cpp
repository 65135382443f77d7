#include "server/rutas.h"

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/json.h"
#include "platform/texto.h"
#include "reader/fallos.h"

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

// The decimal text of every byte value followed by a comma, for writing records quickly.
struct Decimales {
  std::array<std::array<char, 4>, 256> texto{};
  std::array<std::uint8_t, 256> largo{};
  constexpr Decimales() {
    for (int b = 0; b < 256; ++b) {
      int n = 0;
      if (b >= 100) texto[b][n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) texto[b][n++] = static_cast<char>('0' + b / 10 % 10);
      texto[b][n++] = static_cast<char>('0' + b % 10);
      texto[b][n++] = ',';
      largo[b] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr Decimales decimales;

std::shared_ptr<const std::string> compartir(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

class LectorRivivu final : public Lector {
 public:
  explicit LectorRivivu(std::shared_ptr<Rivivu> rivivu) : rivivu_(std::move(rivivu)) {}
  Rivivu::Resumen resumen() override { return rivivu_->resumen(); }
  Uuid pedir(double esperar, Rivivu::Oferta oferta) override {
    return rivivu_->pedirRetirable(esperar, std::move(oferta));
  }
  void retirar(const Uuid& id) override { rivivu_->retirar(id); }
  void devolver(std::shared_ptr<const Lectura> lectura) override { rivivu_->devolver(std::move(lectura)); }

 private:
  std::shared_ptr<Rivivu> rivivu_;
};

}  // namespace

std::shared_ptr<Lector> lectorDe(std::shared_ptr<Rivivu> rivivu) {
  return std::make_shared<LectorRivivu>(std::move(rivivu));
}

double esperaDe(std::string_view cuerpo) {
  constexpr double porDefecto = 60.0;
  // No JSON text holds a NUL byte, but the parser takes one for the end of its input and would
  // read what comes before it alone.
  if (cuerpo.find('\0') != std::string_view::npos) return porDefecto;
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
              {"disponible", resumen.disponible},
              {"causa", std::string(texto(resumen.causa))}};
  return {200, std::move(cuerpo), std::move(origen), false};
}

std::string bytesLectura(const Lectura& lectura, const std::string& origen) {
  // Members in the order the JSON writer gives every other answer.
  std::string cuerpo = "{\"leido\":\"";
  cuerpo += iso8601(lectura.fecha);
  cuerpo += "\",\"ok\":true,\"registros\":[";
  std::size_t largo = cuerpo.size();
  cuerpo.resize(largo + lectura.registros.size() * 4);
  char* escribir = cuerpo.data() + largo;
  for (std::uint8_t b : lectura.registros) {
    std::memcpy(escribir, decimales.texto[b].data(), 4);
    escribir += decimales.largo[b];
  }
  largo = static_cast<std::size_t>(escribir - cuerpo.data());
  if (!lectura.registros.empty()) --largo;  // the last comma
  cuerpo.resize(largo);
  cuerpo += "],\"serie\":";
  cuerpo += escribirJson(json(lectura.serie));
  cuerpo += '}';
  return http::construir({200, std::nullopt, origen, false}, cuerpo);
}

http::Respuesta respuestaFallo(const Error& error, std::string origen, Rivivu::Causa causa) {
  if (error.dominio() != "rivivu") return {200, errorJson(error.descripcion()), std::move(origen), false};
  json cuerpo = errorJson("sin_medidor");
  cuerpo["causa"] = std::string(texto(causa));
  return {200, std::move(cuerpo), std::move(origen), false};
}

std::shared_ptr<const std::string> RespuestasLectura::para(const Rivivu::Ofrecido& ofrecido, const std::string& origen,
                                                           Rivivu::Causa causa) {
  const auto* lectura = std::get_if<std::shared_ptr<const Lectura>>(&ofrecido);
  if (!lectura) return compartir(http::construir(respuestaFallo(std::get<Error>(ofrecido), origen, causa)));
  Cerrojo cerrojo(mutex_);
  // The same reading is the same shared object; a weak reference keeps its identity without
  // keeping it alive.
  const bool misma = !lectura_.owner_before(*lectura) && !lectura->owner_before(lectura_) && !lectura_.expired();
  if (!misma) {
    lectura_ = *lectura;
    porOrigen_.clear();
  }
  for (const auto& [o, bytes] : porOrigen_) {
    if (o == origen) return bytes;
  }
  auto bytes = compartir(bytesLectura(**lectura, origen));
  porOrigen_.emplace_back(origen, bytes);
  return bytes;
}

std::shared_ptr<const std::string> RespuestaEstado::para(const Rivivu::Resumen& resumen, std::string_view version,
                                                         const std::string& origen) {
  const auto igual = [&](const Rivivu::Resumen& r) {
    return r.estado == resumen.estado && r.conectado == resumen.conectado && r.disponible == resumen.disponible &&
           r.causa == resumen.causa && r.mensaje == resumen.mensaje;
  };
  Cerrojo cerrojo(mutex_);
  if (!bytes_ || !resumen_ || !igual(*resumen_) || origen_ != origen || version_ != version) {
    bytes_ = compartir(http::construir(respuestaEstado(resumen, version, origen)));
    resumen_ = resumen;
    version_ = version;
    origen_ = origen;
  }
  return bytes_;
}

void procesar(const http::Peticion& peticion, const Entorno& entorno, std::shared_ptr<Par> par) {
  Decision d = decidir(peticion);
  switch (d.tipo) {
    case Decision::Tipo::responder:
      par->responder(compartir(http::construir(d.respuesta)));
      return;
    case Decision::Tipo::estado:
      par->responder(entorno.estado->para(entorno.lector->resumen(), entorno.version, d.origen));
      return;
    case Decision::Tipo::leer: {
      // Up to the send, a peer that has gone refuses the reading, so it stays for the next page;
      // a send that fails after that hands the reading back. A time-out says why no reading
      // came: the reader's cause at that moment (its snapshot never waits for the reader's
      // queue, where the offer runs).
      auto oferta = [par, origen = std::move(d.origen), lecturas = entorno.lecturas,
                     lector = std::weak_ptr<Lector>(entorno.lector)](const Rivivu::Ofrecido& o) {
        if (!par->sigueAhi()) return false;
        std::function<void()> siFalla;
        Rivivu::Causa causa = Rivivu::Causa::desenchufado;
        if (const auto* lectura = std::get_if<std::shared_ptr<const Lectura>>(&o)) {
          siFalla = [lector, lectura = *lectura] {
            if (auto vivo = lector.lock()) vivo->devolver(lectura);
          };
        } else if (auto vivo = lector.lock()) {
          causa = vivo->resumen().causa;
        }
        par->responder(lecturas->para(o, origen, causa), std::move(siFalla));
        return true;
      };
      // Watched before it is filed: a page that has left already (a tab closed as soon as it
      // asked) is closed then and there, and its read is never filed, so it costs the reader
      // nothing. The departure's callback runs later on this queue, once the id is known.
      auto id = std::make_shared<std::optional<Uuid>>();
      par->vigilar([lector = std::weak_ptr<Lector>(entorno.lector), id] {
        if (!*id) return;
        if (auto vivo = lector.lock()) vivo->retirar(**id);
      });
      if (!par->sigueAhi()) return;
      *id = entorno.lector->pedir(d.esperar, std::move(oferta));
      return;
    }
  }
}

}  // namespace rq::rutas
