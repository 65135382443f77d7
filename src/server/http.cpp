#include "server/http.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "platform/configuracion.h"
#include "platform/json.h"
#include "platform/texto.h"

namespace rq::http {
namespace {

constexpr std::string_view terminador = "\r\n\r\n";

// The lines of a header text, split at every CR LF pair; empty lines are dropped.
std::vector<std::string_view> lineas(std::string_view texto) {
  std::vector<std::string_view> resultado;
  std::size_t inicio = 0;
  while (inicio <= texto.size()) {
    std::size_t fin = texto.find("\r\n", inicio);
    if (fin == std::string_view::npos) fin = texto.size();
    if (fin > inicio) resultado.push_back(texto.substr(inicio, fin - inicio));
    inicio = fin + 2;
  }
  return resultado;
}

// The first line only, with the same rule (empty lines before it are skipped).
std::string_view primeraLinea(std::string_view texto) {
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    std::size_t fin = texto.find("\r\n", inicio);
    if (fin == std::string_view::npos) fin = texto.size();
    if (fin > inicio) return texto.substr(inicio, fin - inicio);
    inicio = fin + 2;
  }
  return {};
}

}  // namespace

Paso enmarcar(Marco& marco, std::string_view recibido, bool completo, bool error) {
  std::string& total = marco.acumulado;
  total.append(recibido);

  if (marco.finCabecera == std::string::npos) {
    const std::size_t desde = marco.revisado;
    const std::size_t pos = total.find(terminador, desde);
    if (pos != std::string::npos) {
      marco.finCabecera = pos;
      marco.cabecera = utf8ConReemplazo(std::string_view(total).substr(0, pos));
      marco.largo = longitudCuerpo(valor(marco.cabecera, "content-length"));
    } else {
      // A terminator may still start in the last three bytes once more arrive.
      marco.revisado = total.size() < 3 ? 0 : total.size() - 3;
    }
  }

  if (marco.finCabecera != std::string::npos) {
    const std::size_t inicioCuerpo = marco.finCabecera + terminador.size();
    const std::size_t disponible = total.size() - inicioCuerpo;
    const auto largo = static_cast<std::uint64_t>(marco.largo);
    if (disponible >= largo || completo) {
      const std::size_t tomar = static_cast<std::size_t>(std::min<std::uint64_t>(largo, disponible));
      Paso paso{Paso::Accion::entregar, {std::move(marco.cabecera), total.substr(inicioCuerpo, tomar)}};
      marco = Marco{};
      return paso;
    }
  }

  if (completo || error || total.size() > limiteRearme) {
    marco = Marco{};
    return {Paso::Accion::cerrar, {}};
  }
  return {Paso::Accion::seguir, {}};
}

std::optional<std::string> valor(std::string_view cabecera, std::string_view nombre) {
  const std::vector<std::string_view> todas = lineas(cabecera);
  if (todas.size() < 2) return std::nullopt;
  for (std::size_t i = 1; i < todas.size(); ++i) {
    std::string_view linea = todas[i];
    const std::size_t primero = linea.find_first_not_of(':');
    if (primero == std::string_view::npos) continue;
    linea.remove_prefix(primero);
    const std::size_t dosPuntos = linea.find(':');
    if (dosPuntos == std::string_view::npos || dosPuntos + 1 == linea.size()) continue;
    if (minusculasAscii(recortar(linea.substr(0, dosPuntos))) != nombre) continue;
    return recortar(linea.substr(dosPuntos + 1));
  }
  return std::nullopt;
}

std::int64_t longitudCuerpo(const std::optional<std::string>& texto) {
  if (!texto) return 0;
  std::string_view s = *texto;
  bool negativo = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negativo = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  if (negativo) return 0;  // in range or not, a negative length counts as 0
  std::int64_t n = 0;
  const auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || fin != s.data() + s.size()) return 0;
  return n;
}

LineaPeticion lineaPeticion(std::string_view cabecera) {
  const std::string_view linea = primeraLinea(cabecera);
  LineaPeticion resultado{"", "/"};
  std::size_t inicio = 0;
  int pieza = 0;
  while (inicio < linea.size() && pieza < 2) {
    if (linea[inicio] == ' ') {
      ++inicio;
      continue;
    }
    std::size_t fin = linea.find(' ', inicio);
    if (fin == std::string_view::npos) fin = linea.size();
    (pieza == 0 ? resultado.metodo : resultado.ruta) = std::string(linea.substr(inicio, fin - inicio));
    ++pieza;
    inicio = fin;
  }
  return resultado;
}

const std::array<std::string, 2>& origenes() {
  static const std::array<std::string, 2> lista{std::string(configuracion::pagina),
                                                std::string(origenDesarrollo)};
  return lista;
}

std::vector<std::string>& OtrosOrigenes::lista() {
  static std::vector<std::string> otros;
  return otros;
}

bool origenPermitido(const std::optional<std::string>& origen) {
  if (!origen) return false;
  const auto& lista = origenes();
  if (std::find(lista.begin(), lista.end(), *origen) != lista.end()) return true;
  const auto& otros = OtrosOrigenes::lista();
  return std::find(otros.begin(), otros.end(), *origen) != otros.end();
}

std::string_view razon(int estado) {
  switch (estado) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    default:
      return "Error";
  }
}

std::string construir(const Respuesta& respuesta) {
  return construir(respuesta, respuesta.cuerpo ? escribirJson(*respuesta.cuerpo) : std::string());
}

std::string construir(const Respuesta& respuesta, std::string_view cuerpo) {
  std::string salida;
  salida.reserve(320 + cuerpo.size());
  salida += "HTTP/1.1 ";
  salida += std::to_string(respuesta.estado);
  salida += ' ';
  salida += razon(respuesta.estado);
  salida += "\r\nContent-Type: application/json\r\nContent-Length: ";
  salida += std::to_string(cuerpo.size());
  salida += "\r\nConnection: close\r\nCache-Control: no-store\r\n";
  if (respuesta.origen) {
    salida += "Access-Control-Allow-Origin: ";
    salida += *respuesta.origen;
    salida += "\r\nVary: Origin\r\n";
    if (respuesta.preflight) {
      salida +=
          "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
          "Access-Control-Allow-Private-Network: true\r\nAccess-Control-Max-Age: 600\r\n";
    }
  }
  salida += "\r\n";
  salida += cuerpo;
  return salida;
}

}  // namespace rq::http
