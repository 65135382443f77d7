// The Win32 tray on its own, for a run under Wine with an XEmbed tray: the notification-area
// icon and the status menu of the shipped desktop code (bandeja_win.cpp), fed the menu's seven
// lines as the delegate builds them, without the reader or the HTTP service. It prints "listo"
// once the icon is added, each chosen action as a line, and ends on "Salir".
#include <windows.h>

#include <cstdio>
#include <memory>

#include "app/decisiones.h"
#include "bandeja_win.h"

namespace {

struct Destino final : rq::DestinoMenu {
  void ejecutar(rq::Accion accion) override {
    std::printf("accion %d\n", static_cast<int>(accion));
    std::fflush(stdout);
  }
};

rq::win::ItemEstadoWin* item = nullptr;

LRESULT CALLBACK procedimiento(HWND ventana, UINT mensaje, WPARAM wparam, LPARAM lparam) {
  if (mensaje == rq::win::mensajeIcono && item != nullptr) {
    item->evento(wparam, lparam);
    return 0;
  }
  return ::DefWindowProcW(ventana, mensaje, wparam, lparam);
}

}  // namespace

int main() {
  WNDCLASSEXW clase{};
  clase.cbSize = sizeof(clase);
  clase.lpfnWndProc = procedimiento;
  clase.hInstance = ::GetModuleHandleW(nullptr);
  clase.lpszClassName = L"RivivuQuibel.Prueba";
  ::RegisterClassExW(&clase);
  HWND ventana = ::CreateWindowExW(WS_EX_TOOLWINDOW, clase.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                   clase.hInstance, nullptr);
  auto destino = std::make_shared<Destino>();
  auto estado = std::make_unique<rq::win::ItemEstadoWin>(ventana, clase.hInstance, [] { ::PostQuitMessage(0); });
  item = estado.get();
  auto menu = std::make_shared<rq::win::MenuWin>();
  for (const rq::LineaMenu& linea : rq::lineasMenu("1.0.0", "rivivu.tarsen.com")) {
    auto linea_menu = std::make_shared<rq::win::ItemMenuWin>(
        linea.rol == rq::LineaMenu::Rol::estado ? "Esperando el medidor…" : linea.titulo, linea.accion,
        linea.rol == rq::LineaMenu::Rol::separador);
    if (linea.rol == rq::LineaMenu::Rol::inicio) linea_menu->setMarcado(true);
    if (linea.destinoDelegado) linea_menu->setDestino(destino);
    menu->agregar(linea_menu);
  }
  estado->setMenu(menu);
  estado->boton()->setTooltip("Rivivu Quibel");
  estado->boton()->setImagen(rq::simbolos::lista, "Lectura lista para la página");
  estado->mostrar();
  std::printf("listo\n");
  std::fflush(stdout);
  MSG mensaje;
  while (::GetMessageW(&mensaje, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&mensaje);
    ::DispatchMessageW(&mensaje);
  }
  std::printf("fin\n");
  return 0;
}
