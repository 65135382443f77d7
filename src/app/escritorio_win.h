// The desktop on Win32: the notification-area icon with its menu (bandeja_win.h), message boxes
// for the alerts, the browser through the shell, and one hidden top-level window of a known
// class that carries the main queue, the icon's events, the shell's restart (TaskbarCreated),
// the console-session changes (WTSRegisterSessionNotification), a later start's call
// (WM_COPYDATA) and a request to quit (WM_CLOSE, from an installer). Its message loop is the
// agent's event loop.
//
// A later start finds the instance lock held, looks up the running agent's window by its class,
// lets it come to the front (AllowSetForegroundWindow) and sends it a WM_COPYDATA; the running
// agent brings an open alert forward and answers with what the user has on screen. Only windows
// of this user's desktop can be found or reached.
//
// Everything runs on the main thread, except principal().async(), which any thread may call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/actualizacion.h"
#include "app/escritorio.h"

namespace rq::win {

// The hidden window's class: how a later start and an installer find the running agent.
inline constexpr const wchar_t* claseVentana = L"RivivuQuibel.Agente";
// The WM_COPYDATA kind of a later start's call (it carries no data).
inline constexpr unsigned long llamadaCopia = 0x52514C31;  // "RQL1"

// What the desktop asks of the rest of the agent to quit at a good moment, when an installer
// asks it to close (WM_CLOSE) before it replaces the agent's files.
struct Agente {
  // What would be lost if the agent quit now (a download, a page's request, a reading not yet
  // taken): actualizacion::ocupacion() of the reader.
  std::function<actualizacion::Situacion()> ocupacion;
  std::function<void(const std::string&)> anotar;
};

// Nothing when no window can be made (no desktop in this session): the caller runs headless.
std::unique_ptr<Escritorio> crearEscritorio(Agente agente);

}  // namespace rq::win
