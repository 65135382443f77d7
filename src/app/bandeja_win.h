// The status item on Win32: a notification-area icon (Shell_NotifyIconW, version 4) with the
// state's symbol and a tip, and the status menu as a popup menu (TrackPopupMenu) opened by either
// click or from the keyboard. The menu is built anew from its lines each time it opens, so it
// always shows the latest titles and check mark.
//
// Main thread only: the icon's messages reach the hidden window of the desktop
// (escritorio_win.cpp), which hands them here.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/escritorio.h"

namespace rq::win {

// The window message the icon sends its events with.
inline constexpr UINT mensajeIcono = WM_APP + 2;

class ItemMenuWin final : public ItemMenu {
 public:
  ItemMenuWin(std::string titulo, Accion accion, bool separador) : titulo_(std::move(titulo)), accion_(accion), separador_(separador) {}

  void setTitulo(const std::string& titulo) override { titulo_ = titulo; }
  void setMarcado(bool marcado) override { marcado_ = marcado; }
  void setDestino(std::weak_ptr<DestinoMenu> destino) override { destino_ = std::move(destino); }

  const std::string& titulo() const { return titulo_; }
  Accion accion() const { return accion_; }
  bool separador() const { return separador_; }
  bool marcado() const { return marcado_; }
  // Runs the line's action: sent to its target, or, for a line without one that ends the
  // application, `terminar`.
  void elegir(const std::function<void()>& terminar) const;

 private:
  std::string titulo_;
  Accion accion_;
  bool separador_;
  bool marcado_ = false;
  std::weak_ptr<DestinoMenu> destino_;
};

class MenuWin final : public Menu {
 public:
  void agregar(std::shared_ptr<ItemMenu> item) override;
  // Opens the menu at `punto` (screen coordinates) for `ventana` and runs the chosen line;
  // returns once it is closed. `terminar` ends the application.
  void abrir(HWND ventana, POINT punto, const std::function<void()>& terminar);
  // The lines as they show now (for what the later start is told).
  const std::vector<std::shared_ptr<ItemMenuWin>>& items() const { return items_; }

 private:
  std::vector<std::shared_ptr<ItemMenuWin>> items_;
};

class ItemEstadoWin final : public ItemEstado, private BotonEstado {
 public:
  // `ventana` receives the icon's events (mensajeIcono); `terminar` ends the application.
  ItemEstadoWin(HWND ventana, HINSTANCE instancia, std::function<void()> terminar);
  ~ItemEstadoWin() override;

  BotonEstado* boton() override { return this; }
  void setMenu(std::shared_ptr<Menu> menu) override;
  void mostrar() override;
  Presencia presencia() const override { return Presencia::bandeja; }

  // An event of the icon (the message's wParam and lParam).
  void evento(WPARAM wparam, LPARAM lparam);
  // The notification area was made anew (Explorer restarted): the icon is added again.
  void volverAAgregar();
  // Takes the icon out of the notification area: the agent is ending, and the process's end
  // would leave it there until the pointer passes over it.
  void ocultar();
  // Whether the menu is open now.
  bool menuAbierto() const { return abierto_; }

 private:
  void setImagen(const std::string& simbolo, const std::string& descripcion) override;
  void setTooltip(const std::string& texto) override;
  // Adds or modifies the icon with the current symbol and tip.
  void aplicar(DWORD operacion);
  void abrirEn(POINT punto);

  HWND ventana_;
  HINSTANCE instancia_;
  std::function<void()> terminar_;
  std::shared_ptr<MenuWin> menu_;
  HICON icono_ = nullptr;
  std::string tooltip_;
  std::string descripcion_;
  bool mostrado_ = false;
  bool version4_ = false;  // the shell accepted NOTIFYICON_VERSION_4
  bool abierto_ = false;
};

}  // namespace rq::win
