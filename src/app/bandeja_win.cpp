#include "bandeja_win.h"

#include <commctrl.h>
#include <shellapi.h>
#include <windowsx.h>

#include <cstring>
#include <utility>

#include "app/decisiones.h"
#include "app/menu_teclado.h"
#include "platform/windows.h"
#include "recursos_win.h"

namespace rq::win {

namespace {

// The icon's number within the window: the agent has one.
constexpr UINT kIdIcono = 1;

int recursoDe(const std::string& simbolo) {
  if (simbolo == simbolos::leyendo) return RQ_ICONO_LEYENDO;
  if (simbolo == simbolos::lista) return RQ_ICONO_LISTA;
  if (simbolo == simbolos::alerta) return RQ_ICONO_ALERTA;
  return RQ_ICONO_GOTA;
}

// The symbol at the notification area's size for the icon's monitor (the shell's own choice of
// size, which follows the DPI).
HICON cargarIcono(HINSTANCE instancia, int recurso) {
  HICON icono = nullptr;
  if (SUCCEEDED(::LoadIconMetric(instancia, MAKEINTRESOURCEW(recurso), LIM_SMALL, &icono))) return icono;
  return static_cast<HICON>(::LoadImageW(instancia, MAKEINTRESOURCEW(recurso), IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                         ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
}

NOTIFYICONDATAW datosIcono(HWND ventana) {
  NOTIFYICONDATAW datos{};
  datos.cbSize = sizeof(datos);
  datos.hWnd = ventana;
  datos.uID = kIdIcono;
  return datos;
}

}  // namespace

void ItemMenuWin::elegir(const std::function<void()>& terminar) const {
  if (accion_ == Accion::ninguna) return;
  if (accion_ == Accion::terminar) {
    terminar();
    return;
  }
  if (const auto destino = destino_.lock()) destino->ejecutar(accion_);
}

void MenuWin::agregar(std::shared_ptr<ItemMenu> item) {
  // Every line comes from this desktop's own factory.
  items_.push_back(std::static_pointer_cast<ItemMenuWin>(std::move(item)));
}

void MenuWin::abrir(HWND ventana, POINT punto, const std::function<void()>& terminar) {
  const std::vector<std::shared_ptr<ItemMenuWin>> lineas = items_;
  std::vector<LineaMenu> paraTeclas;
  for (const auto& item : lineas) {
    paraTeclas.push_back({LineaMenu::Rol::separador, item->titulo(),
                          item->separador() ? Accion::ninguna : item->accion(), "", false});
  }
  const std::vector<std::optional<char>> teclas = teclado::teclasDeAcceso(paraTeclas);

  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;
  for (std::size_t i = 0; i < lineas.size(); ++i) {
    const ItemMenuWin& item = *lineas[i];
    if (item.separador()) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT banderas = MF_STRING;
    // Information lines are there to be read, not chosen.
    if (item.accion() == Accion::ninguna) banderas |= MF_GRAYED;
    if (item.marcado()) banderas |= MF_CHECKED;
    const std::wstring titulo = windows::utf16(teclado::conTecla(item.titulo(), teclas[i]));
    ::AppendMenuW(menu, banderas, static_cast<UINT_PTR>(i + 1), titulo.c_str());
  }
  // Without the foreground the menu neither takes the keyboard nor closes when the user clicks
  // elsewhere; the posted message after it lets the next open work at the first click (the
  // documented pattern for notification-area menus).
  ::SetForegroundWindow(ventana);
  const UINT alinear = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  const BOOL elegido = ::TrackPopupMenuEx(menu, alinear | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY,
                                          punto.x, punto.y, ventana, nullptr);
  ::PostMessageW(ventana, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  if (elegido > 0 && static_cast<std::size_t>(elegido) <= lineas.size()) lineas[static_cast<std::size_t>(elegido) - 1]->elegir(terminar);
}

ItemEstadoWin::ItemEstadoWin(HWND ventana, HINSTANCE instancia, std::function<void()> terminar)
    : ventana_(ventana), instancia_(instancia), terminar_(std::move(terminar)) {
  icono_ = cargarIcono(instancia_, RQ_ICONO_GOTA);
}

ItemEstadoWin::~ItemEstadoWin() {
  ocultar();
  if (icono_ != nullptr) ::DestroyIcon(icono_);
}

void ItemEstadoWin::ocultar() {
  if (!mostrado_) return;
  mostrado_ = false;
  NOTIFYICONDATAW datos = datosIcono(ventana_);
  ::Shell_NotifyIconW(NIM_DELETE, &datos);
}

void ItemEstadoWin::setMenu(std::shared_ptr<Menu> menu) { menu_ = std::static_pointer_cast<MenuWin>(std::move(menu)); }

void ItemEstadoWin::aplicar(DWORD operacion) {
  NOTIFYICONDATAW datos = datosIcono(ventana_);
  datos.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
  datos.uCallbackMessage = mensajeIcono;
  datos.hIcon = icono_;
  const std::wstring tip = windows::utf16(teclado::textoAyuda(tooltip_, descripcion_, std::size(datos.szTip) - 1));
  std::wcsncpy(datos.szTip, tip.c_str(), std::size(datos.szTip) - 1);
  if (::Shell_NotifyIconW(operacion, &datos) && operacion == NIM_ADD) {
    datos.uVersion = NOTIFYICON_VERSION_4;
    version4_ = ::Shell_NotifyIconW(NIM_SETVERSION, &datos) != FALSE;
  }
}

void ItemEstadoWin::mostrar() {
  if (mostrado_) return;
  mostrado_ = true;
  // A shell that is not up yet (a login start before Explorer) announces itself with
  // TaskbarCreated, and the icon is added then.
  aplicar(NIM_ADD);
}

void ItemEstadoWin::volverAAgregar() {
  if (!mostrado_) return;
  aplicar(NIM_ADD);
}

void ItemEstadoWin::setImagen(const std::string& simbolo, const std::string& descripcion) {
  if (HICON nuevo = cargarIcono(instancia_, recursoDe(simbolo))) {
    if (icono_ != nullptr) ::DestroyIcon(icono_);
    icono_ = nuevo;
  }
  // The tip is what a screen reader reads for the icon: it carries the description.
  descripcion_ = descripcion;
  if (mostrado_) aplicar(NIM_MODIFY);
}

void ItemEstadoWin::setTooltip(const std::string& texto) {
  tooltip_ = texto;
  if (mostrado_) aplicar(NIM_MODIFY);
}

void ItemEstadoWin::evento(WPARAM wparam, LPARAM lparam) {
  if (version4_) {
    // Version 4: the event in the low word, the anchor point (screen coordinates) in wParam. A
    // left click (select), Enter or Space on the focused icon (key select) and a right click or
    // the menu key (context menu) all open the menu, as the one thing the icon offers.
    switch (LOWORD(lparam)) {
      case NIN_SELECT:
      case NIN_KEYSELECT:
      case WM_CONTEXTMENU: abrirEn(POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)}); break;
      default: break;
    }
    return;
  }
  // An older shell sends the mouse message alone.
  if (lparam == WM_LBUTTONUP || lparam == WM_RBUTTONUP) {
    POINT punto{};
    ::GetCursorPos(&punto);
    abrirEn(punto);
  }
}

void ItemEstadoWin::abrirEn(POINT punto) {
  // One menu at a time: a second event while it is open (Enter can send two) is dropped.
  if (!menu_ || abierto_) return;
  abierto_ = true;
  menu_->abrir(ventana_, punto, terminar_);
  abierto_ = false;
}

}  // namespace rq::win
