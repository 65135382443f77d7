#include "meter/apertura.h"

#include <cstdio>

namespace rq {

std::string describir(const HechosApertura& h) {
  std::string partes;
  const auto agregar = [&partes](const std::string& parte) {
    if (!partes.empty()) partes += ", ";
    partes += parte;
  };
  if (h.duenio) agregar("dueño " + std::to_string(*h.duenio));
  if (h.grupo) agregar("grupo " + std::to_string(*h.grupo));
  if (h.modo) {
    char modo[8];
    std::snprintf(modo, sizeof modo, "%04o", *h.modo & 07777u);
    agregar(std::string("modo ") + modo);
  }
  if (h.usuariosAcl) {
    if (h.usuariosAcl->empty()) {
      agregar("sin usuarios en su ACL");
    } else {
      std::string lista;
      for (const unsigned u : *h.usuariosAcl) lista += (lista.empty() ? "" : " ") + std::to_string(u);
      agregar("ACL para " + lista);
    }
  }
  std::string texto = h.nodo.empty() || partes.empty() ? partes : h.nodo + ": " + partes;
  const auto seguir = [&texto](const std::string& parte) { texto += (texto.empty() ? "" : "; ") + parte; };
  if (h.reglaInstalada) seguir(*h.reglaInstalada ? "regla de udev instalada" : "sin la regla de udev del paquete");
  if (h.ocupante) {
    seguir("lo tiene abierto «" + *h.ocupante + "»" +
           (h.pidOcupante ? " (pid " + std::to_string(*h.pidOcupante) + ")" : std::string()));
  }
  return texto;
}

}  // namespace rq
