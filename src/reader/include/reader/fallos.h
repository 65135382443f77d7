// What the state line says after a failed download. The user is never shown a download's error;
// they are asked to put the meter in link mode, except where pressing its button cannot help:
// the meter's interface would not open because this user may not use the device, or because
// another program holds it. Those two are told by name, with what to do, as far as the transport
// found out why (the platform's texts: plataforma::Descripcion::textos).
#pragma once

#include <string>
#include <string_view>

#include "meter/lectura.h"
#include "platform/plataforma.h"
#include "reader/rivivu.h"

namespace rq {

namespace mensajesFallo {
inline constexpr std::string_view lnk = "Esperando que el medidor muestre Lnk…";
}  // namespace mensajesFallo

// The message for a download that failed with `error`; nullptr for a failure that is not an
// ErrorMedidor (a transport error in the middle of the exchange, or anything else). Only a
// noAbre whose cause is the USB transport's permission or busy code has a text of its own:
// - no permission: the package's rule is not installed (install it); it is, but the node's
//   access list names nobody (unplug and plug in again) or only other users (this session is not
//   the one at the computer); anything else, or nothing known, the plain text;
// - busy: the program that holds the device, when it was found.
std::string mensajeDeFallo(const ErrorMedidor* error,
                           const plataforma::Descripcion& descripcion = plataforma::activa());

// The cause of a download that failed with `error` (nullptr as above): the permission and busy
// cases by name, every other failure the link mode.
Rivivu::Causa causaDeFallo(const ErrorMedidor* error);

// The cause the snapshot carries: from the state, the meter's presence, whether the present
// attachment was read, and the cause of the last failure (used while the state is `error`).
Rivivu::Causa causaDelEstado(Rivivu::Estado estado, bool conectado, bool leidaOk, Rivivu::Causa ultimoFallo);

// The cause's word on the wire: "desenchufado", "leyendo", "lista", "ya_leido", "esperando_lnk",
// "sin_permiso", "sin_regla", "reenchufar", "otra_sesion", "ocupado", "en_otra_sesion".
std::string_view texto(Rivivu::Causa causa);

}  // namespace rq
