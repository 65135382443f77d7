#include "opciones_medidor.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "archivo_registros.h"

namespace rq::herramientas {

std::optional<std::string> Argumentos::valor() {
  if (tras_) return std::exchange(tras_, std::nullopt);
  if (i_ < argumentos_.size()) return argumentos_[i_++];
  return std::nullopt;
}

std::optional<ErrorDeUso> Argumentos::sinValor() const {
  if (tras_) return ErrorDeUso{"la opción " + nombre_ + " no lleva valor"};
  return std::nullopt;
}

ErrorDeUso Argumentos::faltaValor() const { return ErrorDeUso{"a la opción " + nombre_ + " le falta su valor"}; }

std::variant<double, ErrorDeUso> Argumentos::segundos() {
  const auto texto = valor();
  if (!texto) return faltaValor();
  char* fin = nullptr;
  errno = 0;
  const double v = std::strtod(texto->c_str(), &fin);
  if (texto->empty() || errno != 0 || fin != texto->c_str() + texto->size() || !std::isfinite(v) || v < 0.0 || v > 1e6)
    return ErrorDeUso{"el valor de " + nombre_ + " debe ser una cantidad de segundos entre 0 y 1000000: '" + *texto + "'"};
  return v;
}

std::variant<int, ErrorDeUso> Argumentos::entero(int maximo) {
  const auto texto = valor();
  if (!texto) return faltaValor();
  long v = 0;
  bool bien = !texto->empty() && texto->size() <= 9;
  for (char c : *texto) {
    if (c < '0' || c > '9') bien = false;
    v = v * 10 + (c - '0');
  }
  if (!bien || v > maximo)
    return ErrorDeUso{"el valor de " + nombre_ + " debe ser un número entero entre 0 y " + std::to_string(maximo) +
                      ": '" + *texto + "'"};
  return static_cast<int>(v);
}

std::string ayudaOpcionesMedidor() {
  return "  --serie TEXTO           número de serie del medidor (hasta 62 caracteres ASCII imprimibles)\n"
         "  --registros ARCHIVO     los registros del medidor: un archivo de bytes crudos que termina con\n"
         "                          0x03 0x04 (hasta 1048576 bytes)\n"
         "  --conectar-tras SEG     el medidor se enchufa por primera vez SEG segundos después del\n"
         "                          arranque (por omisión 0: enchufado desde el principio)\n"
         "  --desenchufado          arranca sin el medidor; se enchufa con SIGUSR1\n"
         "  --fallos N              en cada enchufada, el medidor no contesta los primeros N pedidos del\n"
         "                          número de serie (como cuando no muestra Lnk; cada intento fallido\n"
         "                          tarda unos 3 s); por omisión 0\n"
         "  --desenchufar-tras SEG  desenchufa el medidor SEG segundos después de cada enchufada\n"
         "  --reenchufar-tras SEG   lo vuelve a enchufar SEG segundos después de cada desenchufada\n"
         "  --falla-al-abrir permiso|ocupado\n"
         "                          el medidor no se puede abrir: sin permiso para usar el dispositivo\n"
         "                          (como sin la regla de udev) u ocupado por otro programa\n"
         "  -h, --help, --ayuda     muestra esta ayuda y termina\n";
}

Pedido leerOpciones(const std::vector<std::string>& argumentos, OpcionesMedidor inicial, const LectorPropio& propio,
                    bool conComando) {
  Leido leido{std::move(inicial), {}};
  OpcionesMedidor& op = leido.medidor;
  Argumentos args(argumentos);
  bool conectarTrasDado = false;

  while (args.i_ < args.argumentos_.size()) {
    const std::string& crudo = args.argumentos_[args.i_];
    if (conComando && (crudo == "--" || crudo.rfind("-", 0) != 0)) {
      if (crudo == "--") ++args.i_;
      leido.comando.assign(args.argumentos_.begin() + static_cast<std::ptrdiff_t>(args.i_), args.argumentos_.end());
      break;
    }
    ++args.i_;
    args.nombre_ = crudo;
    args.tras_.reset();
    if (const auto igual = crudo.find('='); crudo.rfind("--", 0) == 0 && igual != std::string::npos) {
      args.tras_ = crudo.substr(igual + 1);
      args.nombre_ = crudo.substr(0, igual);
    }
    const std::string& nombre = args.nombre_;

    if (nombre == "-h" || nombre == "--help" || nombre == "--ayuda") {
      if (auto e = args.sinValor()) return *e;
      return Ayuda{};
    } else if (nombre == "--serie") {
      auto v = args.valor();
      if (!v) return args.faltaValor();
      if (v->size() > serieMaxima)
        return ErrorDeUso{"el número de serie tiene más de " + std::to_string(serieMaxima) + " caracteres"};
      for (unsigned char c : *v)
        if (c < 0x20 || c > 0x7E) return ErrorDeUso{"el número de serie solo puede tener caracteres ASCII imprimibles"};
      op.serie = *v;
    } else if (nombre == "--registros") {
      auto v = args.valor();
      if (!v || v->empty()) return args.faltaValor();
      auto bytes = leerArchivoRegistros(*v);
      if (auto* error = std::get_if<std::string>(&bytes)) return ErrorDeUso{*error};
      op.registros = std::get<std::vector<std::uint8_t>>(std::move(bytes));
      op.archivoRegistros = *v;
    } else if (nombre == "--conectar-tras" || nombre == "--desenchufar-tras" || nombre == "--reenchufar-tras") {
      auto s = args.segundos();
      if (auto* e = std::get_if<ErrorDeUso>(&s)) return *e;
      const double v = std::get<double>(s);
      if (nombre == "--conectar-tras") {
        op.conectarTras = v;
        conectarTrasDado = true;
      } else if (nombre == "--desenchufar-tras") {
        op.desenchufarTras = v;
      } else {
        op.reenchufarTras = v;
      }
    } else if (nombre == "--fallos") {
      auto n = args.entero(1000);
      if (auto* e = std::get_if<ErrorDeUso>(&n)) return *e;
      op.fallos = std::get<int>(n);
    } else if (nombre == "--desenchufado") {
      if (auto e = args.sinValor()) return *e;
      op.enchufado = false;
    } else if (nombre == "--falla-al-abrir") {
      auto v = args.valor();
      if (!v) return args.faltaValor();
      if (*v == "permiso") {
        op.fallaAlAbrir = FallaAlAbrir::permiso;
      } else if (*v == "ocupado") {
        op.fallaAlAbrir = FallaAlAbrir::ocupado;
      } else {
        return ErrorDeUso{"el valor de --falla-al-abrir debe ser permiso u ocupado: '" + *v + "'"};
      }
    } else {
      auto r = propio ? propio(args) : std::variant<Propia, ErrorDeUso>(Propia::desconocida);
      if (auto* e = std::get_if<ErrorDeUso>(&r)) return *e;
      if (std::get<Propia>(r) == Propia::desconocida) return ErrorDeUso{"opción desconocida: '" + crudo + "'"};
    }
  }
  if (conectarTrasDado && !op.enchufado) return ErrorDeUso{"--conectar-tras y --desenchufado no se pueden usar juntas"};
  return leido;
}

}  // namespace rq::herramientas
