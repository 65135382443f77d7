// What the agent's startup sequence and its status menu expect of the desktop: the status item
// with its symbol image and tooltip, its menu, modal alerts, opening a URL in the browser, the
// main queue and event loop, termination, the single-instance count, and the program's own
// information and environment.
//
// One implementation per platform (Qt 6 Widgets on Linux with a display, a headless one without)
// plus a recording fake in the tests. Everything here is used on the main thread only, except
// principal().async(), which any thread may call.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/presencia.h"
#include "platform/aplicacion.h"
#include "platform/cola.h"
#include "platform/dueno_socket.h"
#include "platform/plataforma.h"

namespace rq {

// What a menu line does when chosen.
enum class Accion {
  ninguna,         // an information line: shown inactive
  abrirPagina,     // sent to its target
  alternarInicio,  // sent to its target
  terminar,        // without a target: ends the application
};

// The object that receives the actions of the menu lines that name it as their target.
class DestinoMenu {
 public:
  virtual ~DestinoMenu() = default;
  virtual void ejecutar(Accion accion) = 0;
};

class ItemMenu {
 public:
  virtual ~ItemMenu() = default;
  virtual void setTitulo(const std::string& titulo) = 0;
  // The check mark: on or off.
  virtual void setMarcado(bool marcado) = 0;
  // The target that receives this line's action; held weakly.
  virtual void setDestino(std::weak_ptr<DestinoMenu> destino) = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
  // Appends a line; the menu keeps it.
  virtual void agregar(std::shared_ptr<ItemMenu> item) = 0;
};

// The clickable part of the status item: its image and tooltip.
class BotonEstado {
 public:
  virtual ~BotonEstado() = default;
  // `simbolo` is one of "drop.fill", "arrow.triangle.2.circlepath", "checkmark.circle.fill",
  // "exclamationmark.triangle.fill"; `descripcion` is what assistive technology reads for it.
  virtual void setImagen(const std::string& simbolo, const std::string& descripcion) = 0;
  virtual void setTooltip(const std::string& texto) = 0;
};

class ItemEstado {
 public:
  virtual ~ItemEstado() = default;
  // The item's button, or nullptr when the item has none (headless: there is no tray).
  virtual BotonEstado* boton() = 0;
  // The menu that clicking the item opens.
  virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
  // Puts the item on the screen (or the window that stands in for it, where there is no tray):
  // until then nothing of it shows, so a start that fails shows only its alert.
  virtual void mostrar() {}
  // What the user has of the agent now: the tray icon, the window, or nothing.
  virtual plataforma::Presencia presencia() const { return plataforma::Presencia::sinPantalla; }
};

// What the program learns from the system, the same with a display or without one.
class Sistema {
 public:
  virtual ~Sistema() = default;
  // How many running applications have this identifier, this process included; 0 for the empty
  // identifier. Throws when it cannot be told (no single-instance lock can be had).
  virtual std::size_t instancias(const std::string& identificador) = 0;
  // The program's own information (version, identifier, executable and bundle paths).
  virtual aplicacion::Informacion informacion() = 0;
  // The value of one variable of the process environment, or nothing.
  virtual std::optional<std::string> entorno(const char* nombre) = 0;
  // What to do when the program is opened again while this instance runs (a later start found
  // it through instancias() and called it): `alLlamar` gets the later start's activation token
  // (possibly empty) and a responder to call once, from any thread, with what the user now has
  // on screen; left unanswered, the later start gets no word. Runs on the loop of the small
  // watchers (platform/bucle.h), so it must only post. By default such a call goes unheard.
  using Responder = std::function<void(Presencia)>;
  using AlLlamar = std::function<void(std::string token, Responder responder)>;
  virtual void setAlLlamar(AlLlamar alLlamar) { (void)alLlamar; }
  // Once instancias() found another instance: its answer to this start's call, or nothing (it
  // gave none in time, or there was no call).
  virtual std::optional<Presencia> presenciaDelOtro() { return std::nullopt; }
};

class Escritorio : public Sistema {
 public:
  virtual ~Escritorio() = default;

  // The application object. It shows only the status item and alerts: no Dock icon, no
  // application menu. On macOS the bundle's LSUIElement asks for that before any code runs (an
  // activation policy set at run time would come after the Dock icon had shown); elsewhere a
  // program without windows has no taskbar entry, so there is nothing to ask for.
  // Brings the application to the front, ahead of other applications.
  virtual void activar() = 0;
  // Asks the event loop to end; correr() then returns `codigo`.
  virtual void terminar(int codigo) = 0;
  // Runs the event loop on the calling (main) thread until terminar().
  virtual int correr() = 0;
  // The main queue: tasks run on the main thread, inside the event loop, in submission order.
  virtual Ejecutor& principal() = 0;

  // A modal alert with the platform's single default button; returns once it is dismissed.
  virtual void alerta(const std::string& mensaje, const std::string& informativo) = 0;
  // Hands `url` to the user's default browser; the result is not reported.
  virtual void abrirUrl(const std::string& url) = 0;

  // Menus and the status item.
  virtual std::unique_ptr<ItemEstado> crearItemEstado() = 0;
  virtual std::shared_ptr<Menu> crearMenu() = 0;
  // `tecla` is the key equivalent ("o", "q" or empty), with the platform's command modifier.
  virtual std::shared_ptr<ItemMenu> crearItemMenu(const std::string& titulo, Accion accion,
                                                  const std::string& tecla) = 0;
  virtual std::shared_ptr<ItemMenu> separador() = 0;

  // Follows whether this agent's login session is the one at the screen, where the session
  // manager can tell (logind, for a session on a seat): returns whether it is now, and from then
  // on calls `alCambiar` on the main thread with each change. Nothing, and no call ever, where it
  // cannot tell (no session manager, a remote session, headless). Main thread; called once.
  virtual std::optional<bool> seguirSesion(std::function<void(bool activa)> alCambiar) {
    (void)alCambiar;
    return std::nullopt;
  }
  // Whether user `usuario` has a login session on the seat of this agent's session (so a listener of
  // theirs on the port is, most likely, their agent letting go). Nothing where it cannot tell.
  // Main thread, after seguirSesion.
  virtual std::optional<bool> usuarioDelAsiento(const dueno::Usuario& usuario) {
    (void)usuario;
    return std::nullopt;
  }
};

}  // namespace rq
