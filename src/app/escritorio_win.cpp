#include "escritorio_win.h"

#include <windows.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include <chrono>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "app/candado.h"
#include "app/decisiones.h"
#include "bandeja_win.h"
#include "platform/aplicacion.h"
#include "platform/cola.h"
#include "platform/exclusion.h"
#include "platform/windows.h"

namespace rq::win {
namespace {

constexpr UINT kMensajeTareas = WM_APP + 1;  // the main queue has tasks
constexpr UINT_PTR kTemporizadorCierre = 1;  // a close that waits for the agent to be idle

// The main queue: tasks wait in a list, and one posted message at a time tells the window to run
// them, so a burst of tasks cannot fill the thread's message queue.
class PrincipalWin final : public Ejecutor {
 public:
  void setVentana(HWND ventana) { ventana_ = ventana; }
  void async(Tarea tarea) override {
    bool avisar = false;
    {
      Cerrojo cerrojo(mutex_);
      tareas_.push_back(std::move(tarea));
      avisar = !avisado_;
      avisado_ = true;
    }
    if (avisar) ::PostMessageW(ventana_, kMensajeTareas, 0, 0);
  }
  void ejecutarPendientes() {
    std::deque<Tarea> tareas;
    {
      Cerrojo cerrojo(mutex_);
      tareas.swap(tareas_);
      avisado_ = false;
    }
    for (Tarea& tarea : tareas) ejecutarTarea(tarea, "principal");
  }

 private:
  HWND ventana_ = nullptr;  // set before any task is submitted
  Exclusion mutex_;
  std::deque<Tarea> tareas_ RQ_GUARDADO_POR(mutex_);
  bool avisado_ RQ_GUARDADO_POR(mutex_) = false;
};

// This thread's open message box, if any.
HWND alertaAbierta() {
  HWND hallada = nullptr;
  ::EnumThreadWindows(
      ::GetCurrentThreadId(),
      [](HWND ventana, LPARAM dato) -> BOOL {
        wchar_t clase[16] = {};
        ::GetClassNameW(ventana, clase, static_cast<int>(std::size(clase)));
        if (std::wstring_view(clase) == L"#32770" && ::IsWindowVisible(ventana)) {
          *reinterpret_cast<HWND*>(dato) = ventana;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&hallada));
  return hallada;
}

// Whether this process's session is the one at the computer's screen and keyboard.
bool enConsola() {
  DWORD sesion = 0;
  return ::ProcessIdToSessionId(::GetCurrentProcessId(), &sesion) && sesion == ::WTSGetActiveConsoleSessionId();
}

class EscritorioWin final : public Escritorio {
 public:
  bool conVentana() const { return ventana_ != nullptr; }

  explicit EscritorioWin(Agente agente) : agente_(std::move(agente)), instancia_(::GetModuleHandleW(nullptr)) {
    WNDCLASSEXW clase{};
    clase.cbSize = sizeof(clase);
    clase.lpfnWndProc = &EscritorioWin::procedimiento;
    clase.hInstance = instancia_;
    clase.lpszClassName = claseVentana;
    ::RegisterClassExW(&clase);
    // A top-level window that is never shown, not a message-only one: broadcasts such as
    // TaskbarCreated reach top-level windows only, and a later start finds it with FindWindow.
    ventana_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, claseVentana, L"Rivivu Quibel", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 instancia_, this);
    principal_.setVentana(ventana_);
    barraCreada_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    // The agent runs without elevation, but a shell or a later start at a lower integrity level
    // must still reach it.
    ::ChangeWindowMessageFilterEx(ventana_, barraCreada_, MSGFLT_ALLOW, nullptr);
    ::ChangeWindowMessageFilterEx(ventana_, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
  }

  ~EscritorioWin() override {
    if (ventana_ != nullptr) ::DestroyWindow(ventana_);
  }

  // --- Sistema ---------------------------------------------------------------------------------

  std::size_t instancias(const std::string& identificador) override {
    const std::size_t n = candado_.instancias(identificador);
    if (n == 1) atiende_ = true;
    if (n >= 2) presenciaDelOtro_ = llamarAlOtro();
    return n;
  }
  aplicacion::Informacion informacion() override { return aplicacion::propia(); }
  std::optional<std::string> entorno(const char* nombre) override { return aplicacion::entorno(nombre); }
  std::optional<Presencia> presenciaDelOtro() override { return presenciaDelOtro_; }

  // --- Escritorio ------------------------------------------------------------------------------

  void activar() override {
    // A message box asks for the foreground itself (MB_SETFOREGROUND), which Windows grants to
    // the program the user just started or to one a later start allowed.
  }
  void terminar(int codigo) override {
    codigo_ = codigo;
    if (item_ != nullptr) item_->ocultar();
    ::PostQuitMessage(codigo);
  }
  int correr() override {
    MSG mensaje;
    while (::GetMessageW(&mensaje, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&mensaje);
      ::DispatchMessageW(&mensaje);
    }
    return codigo_;
  }
  Ejecutor& principal() override { return principal_; }

  void alerta(const std::string& mensaje, const std::string& informativo) override {
    // The headline and the body in one box, a blank line between them.
    const std::wstring texto = windows::utf16(mensaje + "\n\n" + informativo);
    ::MessageBoxW(nullptr, texto.c_str(), L"Rivivu Quibel", MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  }
  void abrirUrl(const std::string& url) override {
    const std::wstring direccion = windows::utf16(url);
    ::ShellExecuteW(nullptr, L"open", direccion.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }

  std::unique_ptr<ItemEstado> crearItemEstado() override {
    auto item = std::make_unique<ItemEstadoWin>(ventana_, instancia_, [this] { terminar(0); });
    item_ = item.get();
    return item;
  }
  std::shared_ptr<Menu> crearMenu() override { return std::make_shared<MenuWin>(); }
  std::shared_ptr<ItemMenu> crearItemMenu(const std::string& titulo, Accion accion, const std::string&) override {
    // Windows menus are worked by access keys, which the menu chooses when it opens
    // (menu_teclado.h); a command-key shortcut means nothing in a notification-area menu.
    return std::make_shared<ItemMenuWin>(titulo, accion, false);
  }
  std::shared_ptr<ItemMenu> separador() override { return std::make_shared<ItemMenuWin>("", Accion::ninguna, true); }

  std::optional<bool> seguirSesion(std::function<void(bool)> alCambiar) override {
    // A remote session has no screen of the computer's: it keeps to itself, as a session
    // without a seat does elsewhere.
    if (::GetSystemMetrics(SM_REMOTESESSION) != 0) return std::nullopt;
    if (!::WTSRegisterSessionNotification(ventana_, NOTIFY_FOR_THIS_SESSION)) return std::nullopt;
    alCambiarSesion_ = std::move(alCambiar);
    enConsola_ = enConsola();
    return enConsola_;
  }

 private:
  static LRESULT CALLBACK procedimiento(HWND ventana, UINT mensaje, WPARAM wparam, LPARAM lparam) {
    if (mensaje == WM_NCCREATE) {
      const auto* creacion = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(ventana, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creacion->lpCreateParams));
    }
    auto* yo = reinterpret_cast<EscritorioWin*>(::GetWindowLongPtrW(ventana, GWLP_USERDATA));
    if (yo != nullptr) {
      if (const std::optional<LRESULT> resultado = yo->atender(mensaje, wparam, lparam)) return *resultado;
    }
    return ::DefWindowProcW(ventana, mensaje, wparam, lparam);
  }

  std::optional<LRESULT> atender(UINT mensaje, WPARAM wparam, LPARAM lparam) {
    if (mensaje == barraCreada_ && barraCreada_ != 0) {
      // Explorer started again: its notification area knows no icon of ours any more.
      if (item_ != nullptr) item_->volverAAgregar();
      return 0;
    }
    switch (mensaje) {
      case kMensajeTareas: principal_.ejecutarPendientes(); return 0;
      case mensajeIcono:
        if (item_ != nullptr) item_->evento(wparam, lparam);
        return 0;
      case WM_COPYDATA: return llamada(reinterpret_cast<const COPYDATASTRUCT*>(lparam));
      case WM_WTSSESSION_CHANGE: {
        const bool ahora = enConsola();
        if (ahora != enConsola_ && alCambiarSesion_) {
          enConsola_ = ahora;
          alCambiarSesion_(ahora);
        }
        return 0;
      }
      case WM_CLOSE:
        // An installer (or anyone of this desktop) asks the agent to end: as soon as nothing
        // would be lost.
        cierrePedido_ = true;
        cerrarSiLibre();
        return 0;
      case WM_QUERYENDSESSION: return TRUE;
      case WM_ENDSESSION:
        // Logging off or shutting down (or the Restart Manager closing it for an installer): the
        // loop ends so the log's last lines reach the file.
        if (wparam) terminar(0);
        return 0;
      case WM_TIMER:
        if (wparam == kTemporizadorCierre) cerrarSiLibre();
        return 0;
      default: return std::nullopt;
    }
  }

  // A later start's call: bring forward what is open and say what the user has on screen.
  LRESULT llamada(const COPYDATASTRUCT* datos) {
    if (datos == nullptr || datos->dwData != llamadaCopia || !atiende_) return 0;
    // An open alert, or the open menu, comes to the front; otherwise the later start's own alert
    // tells where the icon is (a menu opened now would close under that alert at once).
    if (HWND alerta = alertaAbierta()) {
      ::SetForegroundWindow(alerta);
    } else if (item_ != nullptr && item_->menuAbierto()) {
      ::SetForegroundWindow(ventana_);
    }
    // Before the icon exists (the start is under way) there is nothing to say where to look.
    if (item_ == nullptr) return 0;
    return 1 + static_cast<LRESULT>(item_->presencia());
  }

  std::optional<Presencia> llamarAlOtro() {
    COPYDATASTRUCT datos{};
    datos.dwData = llamadaCopia;
    // The running agent may hold the lock an instant before its window answers.
    for (int intento = 0; intento < 10; ++intento) {
      for (HWND otra = ::FindWindowExW(nullptr, nullptr, claseVentana, nullptr); otra != nullptr;
           otra = ::FindWindowExW(nullptr, otra, claseVentana, nullptr)) {
        DWORD proceso = 0;
        ::GetWindowThreadProcessId(otra, &proceso);
        if (proceso == ::GetCurrentProcessId()) continue;
        // This start is the one the user just made: it may hand the foreground on.
        ::AllowSetForegroundWindow(proceso);
        DWORD_PTR respuesta = 0;
        if (::SendMessageTimeoutW(otra, WM_COPYDATA, reinterpret_cast<WPARAM>(ventana_), reinterpret_cast<LPARAM>(&datos),
                                  SMTO_ABORTIFHUNG | SMTO_BLOCK, 1000, &respuesta) != 0 &&
            respuesta >= 1 && respuesta <= 1 + static_cast<DWORD_PTR>(Presencia::sinPantalla)) {
          return static_cast<Presencia>(respuesta - 1);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  // Nothing would be lost by quitting now, as an upgrade in place decides it on Linux, except
  // that a meter left attached does not hold the close up: it may stay plugged in for hours, and
  // the installer waits (the new version reads it once more, as a new attachment).
  bool libre() const {
    actualizacion::Situacion s = agente_.ocupacion ? agente_.ocupacion() : actualizacion::Situacion{};
    s.reemplazado = true;
    s.instalado = true;
    s.fallido = false;
    s.conectado = false;
    return actualizacion::decidir(s) == actualizacion::Paso::reejecutar;
  }

  void cerrarSiLibre() {
    if (!cierrePedido_) return;
    if (libre()) {
      ::KillTimer(ventana_, kTemporizadorCierre);
      if (agente_.anotar) agente_.anotar("se pidió cerrar el agente: se cierra");
      terminar(0);
      return;
    }
    ::SetTimer(ventana_, kTemporizadorCierre, 1000, nullptr);
  }

  Agente agente_;
  HINSTANCE instancia_;
  HWND ventana_ = nullptr;
  UINT barraCreada_ = 0;
  PrincipalWin principal_;
  CandadoInstancia candado_;
  ItemEstadoWin* item_ = nullptr;  // owned by the delegate, which outlives the loop
  int codigo_ = 0;
  bool atiende_ = false;  // this process holds the lock: it answers later starts
  std::optional<Presencia> presenciaDelOtro_;
  std::function<void(bool)> alCambiarSesion_;
  bool enConsola_ = false;
  bool cierrePedido_ = false;
};

}  // namespace

std::unique_ptr<Escritorio> crearEscritorio(Agente agente) {
  auto escritorio = std::make_unique<EscritorioWin>(std::move(agente));
  // No window could be made (no desktop to make it on: a service's session, Wine without a
  // display): its main queue would never run, so the agent runs headless instead.
  if (!escritorio->conVentana()) return nullptr;
  return escritorio;
}

}  // namespace rq::win
