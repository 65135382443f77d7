#include "log/registro.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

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
    // A last line without its line feed was torn by a crash: dropped, not joined to the new one.
    const std::size_t ultimo = contenido.rfind('\n');
    contenido.erase(ultimo == std::string::npos ? 0 : ultimo + 1);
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

std::size_t saltos(std::string_view texto) { return static_cast<std::size_t>(std::count(texto.begin(), texto.end(), '\n')); }

// Whole lines of valid UTF-8, or nothing: a text the next line can be appended to as it is.
bool bienFormado(std::string_view texto) { return (texto.empty() || texto.back() == '\n') && utf8Valido(texto); }

void aErrorEstandar(const std::string& texto) {
  std::fputs(texto.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

struct Bitacora::Escritor {
  Escritor(std::string nombreDado, archivos::Ruta carpetaDada, Opciones opciones)
      : nombre(std::move(nombreDado)),
        carpetaRuta(std::move(carpetaDada)),
        limite(opciones.limiteBytes),
        crearCarpeta(opciones.crearCarpeta),
        sustituto(std::move(opciones.sustituto)) {}

  const std::string nombre;          // the file's name in its folder
  const archivos::Ruta carpetaRuta;  // the folder, as named
  const std::size_t limite;
  const bool crearCarpeta;
  const std::function<void(const std::string&)> sustituto;

  archivos::CarpetaAbierta carpeta;   // once checked, the folder lines go to, held open
  std::string motivoDicho;            // why the folder was refused, as last told on the stand-in

  // What the file held after the last line, while it is still that file with that size: then
  // the next line needs no look at it. Anything else (another program's write, a new file, a
  // first line) and the file's end is read again.
  struct Conocido {
    archivos::ArchivoAnexable::Ficha ficha;  // the file and its size
    std::size_t lineas;
  };
  std::optional<Conocido> conocido;

  // On the log's queue: one line.
  void escribir(const std::string& linea) {
    if (!carpeta && !abrirCarpeta(linea)) return;
    conocido = escribirEnArchivo(linea);
  }

  // Whether the folder is one lines may be written in; when it is no private place, `linea` and
  // (once for each reason) why go to the stand-in.
  bool abrirCarpeta(const std::string& linea) {
    archivos::CarpetaPrivada privada = archivos::abrirCarpetaPrivada(carpetaRuta, crearCarpeta);
    if (privada.carpeta) {
      carpeta = std::move(privada.carpeta);
      motivoDicho.clear();
      return true;
    }
    // A folder the system cannot make or open (missing, under a file, no permission): the line
    // is lost, as any line the log cannot write, and the next one looks again.
    if (!privada.expuesta) return false;
    const auto decir = sustituto ? sustituto : aErrorEstandar;
    try {
      if (privada.motivo != motivoDicho) {
        decir("Rivivu Quibel: el registro no se escribe en " + carpetaRuta.string() + " (" + privada.motivo +
              "); sus líneas van a la salida de errores\n");
        motivoDicho = privada.motivo;
      }
      decir(linea);
    } catch (...) {
      // The log never fails its callers.
    }
    return false;
  }

  // Appends `linea` to the file, or cuts the file when the line would take it past its bounds;
  // what the file is known to hold afterwards.
  std::optional<Conocido> escribirEnArchivo(const std::string& linea) {
    // Only a regular file is a log: a FIFO, a device or a folder at its place can be neither
    // read nor written, so the line is lost, and what is there stays.
    bool sinCarpeta = false;
    archivos::ArchivoAnexable archivo = archivos::ArchivoAnexable::abrir(carpeta, nombre, sinCarpeta);
    if (!archivo) {
      // The folder itself was removed: the next line looks for it, and checks it, again.
      if (sinCarpeta) carpeta = {};
      return std::nullopt;
    }
    try {
      return escribirEnAbierto(archivo, linea);
    } catch (const std::exception&) {
      // The log never fails its callers; this line is lost and the next one tries again.
    }
    return std::nullopt;
  }

  std::optional<Conocido> escribirEnAbierto(archivos::ArchivoAnexable& archivo, const std::string& linea) {
    const std::optional<archivos::ArchivoAnexable::Ficha> datos = archivo.ficha();
    if (!datos) return std::nullopt;
    // One byte more than can be kept tells whether the part kept begins at a line. The rest of
    // the file, however large, is never read.
    std::optional<archivos::Final> final;
    std::size_t lineas = 0;
    bool bien = false;
    if (conocido && conocido->ficha == *datos) {
      lineas = conocido->lineas;
      bien = true;
    } else {
      final = archivo.final(limite + 1);
      bien = final && final->desdeElPrincipio && bienFormado(final->bytes);
      if (bien) lineas = saltos(final->bytes);
    }
    const auto largo = static_cast<std::size_t>(datos->largo);
    // A text that could never fit is dropped; the file stays as it is.
    if (bien && linea.size() > limite) return Conocido{*datos, lineas};
    const std::size_t nuevas = saltos(linea);
    if (bien && lineas + nuevas < maximo && largo + linea.size() <= limite) {
      if (!archivo.anadir(datos->largo, linea)) return std::nullopt;
      // A line that is not UTF-8 makes the file one that the next line starts over.
      if (!utf8Valido(linea)) return std::nullopt;
      archivos::ArchivoAnexable::Ficha despues = *datos;
      despues.largo += linea.size();
      return Conocido{despues, lineas + nuevas};
    }
    // The cut: what stays goes into a temporary file in the same folder, which takes the log's place.
    if (!final) final = archivo.final(limite + 1);
    const std::string contenido = conLinea(std::move(final), linea, limite);
    archivos::escribirAtomico(carpeta, nombre, contenido);
    const std::optional<archivos::ArchivoAnexable::Ficha> nuevo = archivos::fichaEn(carpeta, nombre);
    if (!bienFormado(contenido) || !nuevo) return std::nullopt;
    return Conocido{*nuevo, saltos(contenido)};
  }
};

Bitacora::Bitacora(std::filesystem::path archivo, Reloj& reloj, std::size_t limiteBytes)
    : Bitacora(std::move(archivo), reloj, Opciones{limiteBytes, false, {}}) {}

Bitacora::Bitacora(std::filesystem::path archivo, Reloj& reloj, Opciones opciones)
    : archivo_(std::move(archivo)),
      reloj_(reloj),
      escritor_(std::make_unique<Escritor>(archivo_.filename().string(),
                                           archivo_.parent_path().empty() ? archivos::Ruta(".") : archivo_.parent_path(),
                                           std::move(opciones))),
      cola_("registro", reloj) {}

Bitacora::~Bitacora() = default;

void Bitacora::anotar(const std::string& texto) {
  std::string linea = iso8601(reloj_.ahora()) + "  " + texto + "\n";
  cola_.async([escritor = escritor_.get(), linea = std::move(linea)] { escritor->escribir(linea); });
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
  // Its folder is the program's own, made private when missing.
  static Bitacora* unica = new Bitacora(url(), relojReal(), Bitacora::Opciones{Bitacora::bytes, true, {}});
  return *unica;
}

void anotar(const std::string& texto) { bitacora().anotar(texto); }

}  // namespace Registro
}  // namespace rq
