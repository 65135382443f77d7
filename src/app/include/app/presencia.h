// What the user has of the running agent on screen, as the running agent answers a later start
// of the program (llamada.h): one word on the later-start socket. The later start picks its alert
// from it (textos::yaFuncionaSegun), and a neutral text when no word came.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rq {

enum class Presencia {
  icono,            // "icono": the tray icon is shown; the window is not
  ventanaAlFrente,  // "ventana-al-frente": the window came to the front and has the focus
  ventanaDetras,    // "ventana-detras": the window is shown but may be behind others (the desktop
                    // refused to bring it forward, or could not say)
  sinPantalla,      // "sin-pantalla": the running agent has no display at all: nothing to see
};

// The word on the socket, and back; nothing for a word that is not one of the four. (Inline, as
// presenciaTras below: the Qt module, which links nothing of ours, uses them.)
constexpr std::string_view palabra(Presencia presencia) {
  switch (presencia) {
    case Presencia::icono: return "icono";
    case Presencia::ventanaAlFrente: return "ventana-al-frente";
    case Presencia::ventanaDetras: return "ventana-detras";
    case Presencia::sinPantalla: return "sin-pantalla";
  }
  return {};
}
std::optional<Presencia> presenciaDe(std::string_view palabra);

// What the user has once the running agent tried to bring its window forward: the tray icon
// while a tray host shows it, otherwise the window, in front only when it took the focus.
inline Presencia presenciaTras(bool bandeja, bool ventanaActiva) {
  if (bandeja) return Presencia::icono;
  return ventanaActiva ? Presencia::ventanaAlFrente : Presencia::ventanaDetras;
}

namespace textos {
// The later start's alert: its message text and informative text for what the running agent
// answered; `presencia` empty when it gave no answer in time.
struct Aviso {
  std::string mensaje;
  std::string informativo;
  bool operator==(const Aviso&) const = default;
};
Aviso yaFuncionaSegun(std::optional<Presencia> presencia);
}  // namespace textos

}  // namespace rq
