#include "log/registro.h"

#include <memory>
#include <vector>

#include "platform/archivos.h"
#include "platform/plataforma.h"
#include "platform/senal.h"
#include "platform/texto.h"

namespace rq {

Bitacora::Bitacora(std::filesystem::path archivo, Reloj& reloj)
    : archivo_(std::move(archivo)), reloj_(reloj), cola_("registro", reloj) {}

void Bitacora::anotar(const std::string& texto) {
  std::string linea = iso8601(reloj_.ahora()) + "  " + texto + "\n";
  cola_.async([archivo = archivo_, linea = std::move(linea)] {
    // Only a regular file is a log: a FIFO, a device or a folder at its place can be neither
    // read nor written, so the line is lost, and what is there stays.
    if (archivos::otraCosaQueUnArchivo(archivo)) return;
    // An unreadable or non-UTF-8 file starts over from nothing.
    std::string contenido = archivos::leerUtf8(archivo).value_or(std::string());
    contenido += linea;

    // Pieces between line feeds, the empty one after a final line feed included.
    std::size_t piezas = 1;
    for (char c : contenido) piezas += c == '\n';
    if (piezas > maximo) {
      // Keep the last `conservadas` pieces: cut after the line feed that precedes them.
      std::size_t saltar = piezas - conservadas, pos = 0;
      while (saltar > 0) {
        pos = contenido.find('\n', pos) + 1;
        --saltar;
      }
      contenido.erase(0, pos);
    }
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
