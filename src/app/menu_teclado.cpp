#include "app/menu_teclado.h"

#include <cctype>

namespace rq::teclado {

namespace {

bool esLetra(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char minuscula(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Where `tecla` goes in `titulo`: its first word-initial occurrence, else its first one.
std::optional<std::size_t> posicion(std::string_view titulo, char tecla) {
  std::optional<std::size_t> cualquiera;
  for (std::size_t i = 0; i < titulo.size(); ++i) {
    if (!esLetra(titulo[i]) || minuscula(titulo[i]) != minuscula(tecla)) continue;
    if (i == 0 || titulo[i - 1] == ' ') return i;
    if (!cualquiera) cualquiera = i;
  }
  return cualquiera;
}

// UTF-16 code units of the UTF-8 sequence that starts with `c`: two for four-byte sequences.
std::size_t unidades(unsigned char c) { return c >= 0xF0 ? 2 : 1; }
bool continua(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::vector<std::optional<char>> teclasDeAcceso(const std::vector<LineaMenu>& lineas) {
  std::string tomadas;
  std::vector<std::optional<char>> teclas;
  const auto libre = [&](char c) { return esLetra(c) && tomadas.find(minuscula(c)) == std::string::npos; };
  for (const LineaMenu& linea : lineas) {
    std::optional<char> tecla;
    if (linea.accion != Accion::ninguna) {
      const std::string& t = linea.titulo;
      for (std::size_t i = 0; i < t.size() && !tecla; ++i) {
        if ((i == 0 || t[i - 1] == ' ') && libre(t[i])) tecla = minuscula(t[i]);
      }
      for (std::size_t i = 0; i < t.size() && !tecla; ++i) {
        if (libre(t[i])) tecla = minuscula(t[i]);
      }
      if (tecla) tomadas += *tecla;
    }
    teclas.push_back(tecla);
  }
  return teclas;
}

std::string conTecla(std::string_view titulo, std::optional<char> tecla) {
  const std::optional<std::size_t> en = tecla ? posicion(titulo, *tecla) : std::nullopt;
  std::string salida;
  for (std::size_t i = 0; i < titulo.size(); ++i) {
    if (en && i == *en) salida += '&';
    if (titulo[i] == '&') salida += '&';
    salida += titulo[i];
  }
  return salida;
}

std::string textoAyuda(std::string_view nombre, std::string_view descripcion, std::size_t maximo) {
  std::string texto(nombre);
  if (!descripcion.empty() && descripcion != nombre) {
    texto += '\n';
    texto += descripcion;
  }
  // Cut at a character boundary, keeping room for the ellipsis (one UTF-16 unit).
  std::size_t cuenta = 0;
  std::size_t corte = 0;  // the end of the longest start that leaves room for the ellipsis
  for (std::size_t i = 0; i < texto.size();) {
    std::size_t largo = 1;
    while (i + largo < texto.size() && continua(static_cast<unsigned char>(texto[i + largo]))) ++largo;
    const std::size_t u = unidades(static_cast<unsigned char>(texto[i]));
    if (cuenta + u + 1 <= maximo) corte = i + largo;
    cuenta += u;
    i += largo;
  }
  if (cuenta <= maximo) return texto;
  return texto.substr(0, corte) + "…";
}

}  // namespace rq::teclado
