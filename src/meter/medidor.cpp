#include "meter/medidor.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <utility>

#include "meter/detalle/intercambio.h"
#include "platform/error.h"
#include "platform/senal.h"

namespace rq::Medidor {

namespace {

// True when the property is a number equal to `esperado`; missing or text never matches.
bool coincide(usb::Servicio& servicio, const char* nombre, std::int64_t esperado) {
  const usb::Propiedad valor = servicio.propiedad(nombre);
  const auto* numero = std::get_if<std::int64_t>(&valor);
  return numero != nullptr && *numero == esperado;
}

bool esMedidor(usb::Servicio& servicio) {
  try {
    return coincide(servicio, "idVendor", VID) && coincide(servicio, "idProduct", PID) &&
           coincide(servicio, "bInterfaceNumber", protocolo::numeroInterfaz);
  } catch (const std::exception&) {
    return false;  // a property that cannot be read is no match
  }
}

// The first pipe that opens among `direcciones`; a failure at one address moves on to the next.
template <std::size_t N>
std::unique_ptr<usb::Tubo> primerTubo(usb::Interfaz& interfaz, const std::uint8_t (&direcciones)[N]) {
  for (std::uint8_t direccion : direcciones) {
    try {
      if (auto tubo = interfaz.tubo(direccion)) return tubo;
    } catch (const std::exception&) {
    }
  }
  return nullptr;
}

// Completion state of one read, shared by the waiting thread and the pending transfer.
struct Completado {
  std::uint32_t estado = 0;
  std::size_t bytes = 0;
  Senal senal;
};

}  // namespace

Handle buscar(usb::Bus& bus) {
  std::unique_ptr<usb::Enumeracion> enumeracion;
  try {
    enumeracion = bus.enumerar();
  } catch (const std::exception&) {
    return {};
  }
  if (!enumeracion) return {};
  Handle hallado;
  for (;;) {
    std::unique_ptr<usb::Servicio> servicio;
    try {
      servicio = enumeracion->siguiente();
    } catch (const std::exception&) {
      break;
    }
    if (!servicio) break;
    if (hallado) continue;  // released unexamined
    if (esMedidor(*servicio)) hallado = std::move(servicio);
  }
  return hallado;
}

std::uint64_t idConexion(usb::Servicio& servicio) {
  try {
    return servicio.idConexion();
  } catch (const std::exception&) {
    return 0;
  }
}

namespace detalle {

void enviar(Intercambio& x, std::uint8_t comando) {
  const usb::Buffer paquete = protocolo::paqueteComando(comando, x.tamSalida);
  std::shared_ptr<usb::Buffer> buffer = x.interfaz.buffer(paquete.size());
  *buffer = paquete;
  x.salida.enviar(*buffer);
}

usb::Buffer recibir(Intercambio& x, double espera, double limite, const Fin& fin) {
  usb::Buffer respuesta;
  const Monotono inicio = x.reloj.monotono();
  for (;;) {
    if (!(segundosEntre(inicio, x.reloj.monotono()) < limite)) return respuesta;

    std::shared_ptr<usb::Buffer> buffer = x.interfaz.buffer(x.tamEntrada);
    buffer->assign(x.tamEntrada, 0x00);
    auto completado = std::make_shared<Completado>();
    x.entrada.leer(buffer, [completado](std::uint32_t estado, std::size_t bytes) {
      completado->estado = estado;
      completado->bytes = bytes;
      completado->senal.levantar();
    });
    if (!x.reloj.esperar(completado->senal, espera)) {
      x.entrada.abortar();
      return respuesta;
    }
    if (completado->estado != 0) return respuesta;
    const auto recibido = std::span<const std::uint8_t>(*buffer).first(std::min(completado->bytes, buffer->size()));
    const auto carga = protocolo::cargaDe(recibido);
    if (carga.empty()) continue;
    respuesta.insert(respuesta.end(), carga.begin(), carga.end());
    if (fin(respuesta)) return respuesta;
  }
}

void vaciar(Intercambio& x) {
  recibir(x, esperaVaciado, limiteVaciado, [](const usb::Buffer&) { return false; });
}

std::string limpiarSerie(const usb::Buffer& respuesta) {
  std::string serie;
  for (std::size_t i = 0; i + 1 < respuesta.size(); ++i) {
    const std::uint8_t c = respuesta[i];
    if (c >= 0x20 && c <= 0x7E) serie.push_back(static_cast<char>(c));
  }
  const auto primero = serie.find_first_not_of(' ');
  if (primero == std::string::npos) return {};
  const auto ultimo = serie.find_last_not_of(' ');
  return serie.substr(primero, ultimo - primero + 1);
}

}  // namespace detalle

Lectura leer(usb::Servicio& servicio, Reloj& reloj) {
  using namespace detalle;
  using namespace protocolo;

  std::unique_ptr<usb::Interfaz> interfaz;
  try {
    interfaz = servicio.abrir();
  } catch (const usb::ErrorApertura& e) {
    throw ErrorMedidor::noAbre(e.what(), ErrorMedidor::Causa{e.dominio(), e.codigo(), e.hechos()});
  } catch (const Error& e) {
    throw ErrorMedidor::noAbre(e.what(), ErrorMedidor::Causa{e.dominio(), e.codigo()});
  } catch (const std::exception& e) {
    throw ErrorMedidor::noAbre(e.what());
  }
  if (!interfaz) throw ErrorMedidor::noAbre("");

  // Declared after the interface so that they are released before it closes, on every path.
  std::unique_ptr<usb::Tubo> entrada = primerTubo(*interfaz, direccionesEntrada);
  std::unique_ptr<usb::Tubo> salida = primerTubo(*interfaz, direccionesSalida);
  if (!entrada || !salida) throw ErrorMedidor::sinEndpoints();

  Intercambio x{*interfaz, *entrada, *salida, tamEntrada(entrada->maxPaquete()), tamSalida(salida->maxPaquete()),
                reloj};

  vaciar(x);
  enviar(x, comandoSerie);
  const usb::Buffer respuestaSerie =
      recibir(x, esperaSerie, limiteSerie, [](const usb::Buffer& r) { return !r.empty(); });
  if (respuestaSerie.empty()) throw ErrorMedidor::sinRespuesta();
  std::string serie = limpiarSerie(respuestaSerie);

  vaciar(x);
  enviar(x, comandoRegistros);
  usb::Buffer registros =
      recibir(x, esperaRegistros, limiteRegistros, [](const usb::Buffer& r) { return terminaConMarca(r); });
  if (!terminaConMarca(registros)) throw ErrorMedidor::incompleta(static_cast<std::int64_t>(registros.size()));

  Lectura lectura{std::move(serie), std::move(registros), reloj.ahora()};
  return lectura;  // the pipes and then the interface close as this scope ends
}

}  // namespace rq::Medidor
