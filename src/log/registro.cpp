#include "log/registro.h"

#include <memory>
#include <optional>
#include <vector>

#include "platform/archivos.h"
#include "platform/plataforma.h"
#include "platform/senal.h"
#include "platform/texto.h"

namespace rq {

namespace {

// The log's text once `linea` is added to what the file ends with (`final`), cut to its newest
// `conservadas` pieces past `maximo` and to its newest whole lines within `limite` bytes.
std::string conLinea(std::optional<archivos::Final> final, const std::string& linea, std::size_t limite) {
  std::string contenido;
  if (final) {
    contenido = std::move(final->bytes);
    // Read from the middle of the file: what comes before the first line feed is the end of a
    // line that began before, never kept in part.
    if (!final->desdeElPrincipio) {
      const std::size_t salto = contenido.find('\n');
      contenido.erase(0, salto == std::string::npos ? contenido.size() : salto + 1);
    }
    // An unreadable or non-UTF-8 file starts over from nothing.
    if (!utf8Valido(contenido)) contenido.clear();
  }
  // A text that could never fit is dropped, not cut.
  if (linea.size() <= limite) contenido += linea;

  // Pieces between line feeds, the empty one after a final line feed included.
  std::size_t piezas = 1;
  for (char c : contenido) piezas += c == '\n';
  if (piezas > Bitacora::maximo) {
    // Keep the last `conservadas` pieces: cut after the line feed that precedes them.
    std::size_t saltar = piezas - Bitacora::conservadas, pos = 0;
    while (saltar > 0) {
      pos = contenido.find('\n', pos) + 1;
      --saltar;
    }
    contenido.erase(0, pos);
  }
  if (contenido.size() > limite) {
    // From the first line that begins where no more than `limite` bytes remain.
    const std::size_t salto = contenido.find('\n', contenido.size() - limite - 1);
    contenido.erase(0, salto == std::string::npos ? contenido.size() : salto + 1);
  }
  return contenido;
}

}  // namespace

Bitacora::Bitacora(std::filesystem::path archivo, Reloj& reloj, std::size_t limiteBytes)
    : archivo_(std::move(archivo)), reloj_(reloj), limiteBytes_(limiteBytes), cola_("registro", reloj) {}

void Bitacora::anotar(const std::string& texto) {
  std::string linea = iso8601(reloj_.ahora()) + "  " + texto + "\n";
  cola_.async([archivo = archivo_, limite = limiteBytes_, linea = std::move(linea)] {
    // Only a regular file is a log: a FIFO, a device or a folder at its place can be neither
    // read nor written, so the line is lost, and what is there stays.
    if (archivos::otraCosaQueUnArchivo(archivo)) return;
    // One byte more than can be kept tells whether the part kept begins at a line. The rest of
    // the file, however large, is never read.
    const std::string contenido = conLinea(archivos::leerFinal(archivo, limite + 1), linea, limite);
    try {
      archivos::escribirAtomico(archivo, contenido);
    } catch (const std::exception&) {
      // The log never fails its callers; this line is lost and the next one tries again.
    }
  });
}

bool Bitacora::esperarEscrituras(double segundos) {
  auto escritas = std::make_shared<Senal>();
  cola_.async([escritas] { escritas->levantar(); });
  return reloj_.esperar(*escritas, segundos);
}

namespace Registro {

const std::filesystem::path& url() {
  static const std::filesystem::path ruta = plataforma::rutaRegistro(plataforma::activa(), plataforma::actual());
  return ruta;
}

Bitacora& bitacora() {
  // Never destroyed: lines may still be handed over by other threads while the process exits.
  static Bitacora* unica = new Bitacora(url());
  return *unica;
}

void anotar(const std::string& texto) { bitacora().anotar(texto); }

}  // namespace Registro
}  // namespace rq
