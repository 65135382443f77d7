// rq-cerrar-agente.exe: the installer's step before it replaces or removes the agent's files. It
// asks the agent running in this user's session to close (WM_CLOSE to its hidden window, which
// it honours once no download, page request or unclaimed reading would be lost) and waits for it
// to end, so its file is not in use. It never fails the installation: with no agent running it
// ends at once, and after its time limit it leaves the rest to Windows Installer (a file still in
// use is replaced at the next restart).
#include <windows.h>

#include <vector>

namespace {

// The agent's hidden window class (src/app/escritorio_win.h).
constexpr const wchar_t* kClase = L"RivivuQuibel.Agente";
// A download takes under two minutes and an unclaimed reading is kept ten: past both, the agent
// is free.
constexpr DWORD kLimiteMs = 13 * 60 * 1000;

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::vector<HANDLE> procesos;
  for (HWND ventana = ::FindWindowExW(nullptr, nullptr, kClase, nullptr); ventana != nullptr;
       ventana = ::FindWindowExW(nullptr, ventana, kClase, nullptr)) {
    DWORD id = 0;
    ::GetWindowThreadProcessId(ventana, &id);
    if (HANDLE proceso = ::OpenProcess(SYNCHRONIZE, FALSE, id)) procesos.push_back(proceso);
    ::PostMessageW(ventana, WM_CLOSE, 0, 0);
  }
  if (!procesos.empty()) {
    ::WaitForMultipleObjects(static_cast<DWORD>(procesos.size()), procesos.data(), TRUE, kLimiteMs);
  }
  for (HANDLE proceso : procesos) ::CloseHandle(proceso);
  return 0;
}
