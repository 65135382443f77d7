// Which agent serves when several users are logged in on one computer (fast user switching): the
// agent of the session at the screen. Where the session manager (logind) tells whether this
// agent's session is the active one, only that agent listens on the port and uses the meter; the
// others let go, wait, and say so in their state line. Agents the session manager says nothing
// about (no logind, a session without a seat such as ssh, headless) keep to themselves as ever.
//
// The decisions are pure functions; the desktop only reports the session's state (Escritorio::
// seguirSesion) and the delegate carries them out.
#pragma once

#include <optional>

namespace rq::sesion {

// This agent's part in the hand-over.
enum class Papel {
  ajeno,     // no session manager, or a session without a seat: today's behaviour
  activa,    // our session is the one at the screen
  inactiva,  // another session is at the screen
};

// The part of a session the manager reports about: `activa` when it reported, nothing otherwise.
Papel papel(std::optional<bool> activa);

struct Conducta {
  bool escuchar;    // the listener is (or is tried to be) open on the port
  bool leer;        // the reader may look for and download the meter
  bool otraSesion;  // the state line says another session is using the meter
  bool fallarSiOcupado;  // a port that cannot be had ends the start with its alert (today's way)
};

// What to do in `papel`, with `puertoTomado` true while our last try to listen found the port
// held (by the agent of the session that is letting go, or still holds it).
Conducta conducta(Papel papel, bool puertoTomado);

// The pause before the `intento`-th try (1, 2, …) to take the port again: short at first, while
// the other agent lets go, then every 2 s for as long as the port stays taken.
double espera(int intento);

// The state line while another session is using the meter.
inline constexpr const char* otraSesionUsa = "Otra sesión está usando el medidor";
// The state line while the port is held by something that is no agent of this seat (the alert
// named it), and the agent keeps trying to take it.
inline constexpr const char* puertoAjeno = "Otro programa tiene el puerto; se vuelve a probar";

}  // namespace rq::sesion
