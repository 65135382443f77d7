// rivivu-quibel: the agent over the real USB bus.
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "app/argumentos.h"
#include "app/decisiones.h"
#include "app/programa.h"
#include "app/senales.h"
#include "meter/usb_sistema.h"
#include "platform/aplicacion.h"
#include "platform/plataforma.h"

int main(int argc, char** argv) {
  // Before anything opens a file or writes to a stream (the USB bus below does).
  rq::senales::prepararProceso();
  // The command line is read before anything starts: --version, --help and a wrong argument
  // take no lock, write no log line and open no port.
  const std::vector<std::string_view> argumentos(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* marcaInicio = rq::plataforma::activa().argumentoInicio;
  const rq::OrdenLinea orden = rq::leerArgumentos(argumentos, rq::versionDesde(rq::aplicacion::propia()),
                                                  marcaInicio != nullptr ? marcaInicio : "");
  if (orden.accion == rq::OrdenLinea::Accion::imprimir) {
    std::fputs(orden.texto.c_str(), orden.aErrores ? stderr : stdout);
    return orden.codigo;
  }
  rq::aplicacion::fijarArgumentos(std::vector<std::string>(argumentos.begin(), argumentos.end()));
  if (!rq::prepararDescriptores()) return 1;
  try {
    const auto bus = rq::usb::busDelSistema();
    rq::ejecutarAgente(argv[0], *bus);
  } catch (const std::exception& error) {
    // What the start itself could not get (descriptors, threads, memory) ends it with its reason,
    // never with an abort.
    rq::noPudoIniciar(error.what());
    return 1;
  }
}
