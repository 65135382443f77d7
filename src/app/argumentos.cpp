#include "app/argumentos.h"

#include "app/decisiones.h"

namespace rq {

namespace {
constexpr std::string_view programaNombre = "rivivu-quibel";
}

std::string usoLinea(std::string_view programa) {
  const std::string p(programa);
  return "Uso: " + p + " [--version | --help]\n"
         "\n"
         "Sin argumentos arranca Rivivu Quibel: vive en la bandeja del escritorio (o en una\n"
         "ventanita cuando el escritorio no tiene bandeja), lee el medidor USB y entrega la\n"
         "lectura a la página por 127.0.0.1, puerto 47823. Sin pantalla escribe sus avisos en\n"
         "la salida de errores.\n"
         "\n"
         "  --version   muestra el nombre y la versión, y termina\n"
         "  -h, --help  muestra esta ayuda, y termina\n";
}

OrdenLinea leerArgumentos(const std::vector<std::string_view>& todos, std::string_view version,
                          std::string_view marcaInicio) {
  std::vector<std::string_view> argumentos;
  for (std::string_view a : todos) {
    if (!a.starts_with("-psn_")) argumentos.push_back(a);
  }
  if (argumentos.empty()) return {};
  const std::string_view primero = argumentos.front();
  const auto error = [](std::string motivo) {
    return OrdenLinea{OrdenLinea::Accion::imprimir,
                      std::string(programaNombre) + ": " + motivo + "\n\n" + usoLinea(programaNombre), true, 2};
  };
  if (argumentos.size() > 1) {
    return error("sobran argumentos después de «" + std::string(primero) + "»");
  }
  if (primero == "--version") {
    return {OrdenLinea::Accion::imprimir, std::string(textos::nombre) + " " + std::string(version) + "\n", false, 0};
  }
  if (primero == "--help" || primero == "-h") {
    return {OrdenLinea::Accion::imprimir, usoLinea(programaNombre), false, 0};
  }
  // The login start's own command line: a start like any other, told apart by the delegate.
  if (!marcaInicio.empty() && primero == marcaInicio) return {};
  if (primero.starts_with("-")) return error("opción desconocida «" + std::string(primero) + "»");
  return error("no espera argumentos, y recibió «" + std::string(primero) + "»");
}

}  // namespace rq
