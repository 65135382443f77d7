// What every system's files backend (archivos.cpp, archivos_windows.cpp) shares: the names of
// an atomic write's temporary files and the removal of those a crash left behind.
#pragma once

#include <string>

#include "platform/archivos.h"

namespace rq::archivos::comun {

// The temporary files of an atomic write of `ruta` are named "." + its name + "." + a decimal
// number + ".tmp", in its folder; this is the part before the number.
std::string prefijoTemporal(const Ruta& ruta);
// Whether the file name `nombre` is one of those temporaries for `prefijo`.
bool esTemporalDe(const std::string& nombre, const std::string& prefijo);
// Removes what writes of `ruta` that never finished left behind: regular files named exactly as
// its temporaries and untouched for 10 minutes, so that a write still under way keeps its own.
// Anything else in the folder is left alone; failures are ignored.
void limpiarAbandonados(const Ruta& ruta);

}  // namespace rq::archivos::comun
