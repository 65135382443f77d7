// What the user has of the running agent on screen (plataforma::Presencia), as the running agent
// answers a later start of the program (llamada.h): one word on the later-start socket. The
// later start picks its alert from it (textos::yaFuncionaInfo), and the text for "not known" when
// no word came.
#pragma once

#include <optional>
#include <string_view>

#include "platform/plataforma.h"

namespace rq {

using Presencia = plataforma::Presencia;

// The word on the socket: "bandeja", "ventana-al-frente", "ventana-detras", "sin-pantalla"; a
// presence that is not known has no word (nothing is sent). (Inline, as presenciaTras below: the
// Qt module, which links nothing of ours, uses them.)
constexpr std::string_view palabra(Presencia presencia) {
  switch (presencia) {
    case Presencia::bandeja: return "bandeja";
    case Presencia::ventanaAlFrente: return "ventana-al-frente";
    case Presencia::ventanaDetras: return "ventana-detras";
    case Presencia::sinPantalla: return "sin-pantalla";
    case Presencia::desconocida: break;
  }
  return {};
}
// And back; nothing for a word that is not one of the four.
std::optional<Presencia> presenciaDe(std::string_view palabra);

// What the user has once the running agent tried to bring its window forward: the tray icon
// while a tray host shows it, otherwise the window, in front only when it took the focus.
inline Presencia presenciaTras(bool bandeja, bool ventanaActiva) {
  if (bandeja) return Presencia::bandeja;
  return ventanaActiva ? Presencia::ventanaAlFrente : Presencia::ventanaDetras;
}

}  // namespace rq
