// What the upgrade in place asks of the system: a file's identity and times, the file this
// process runs, and executing a new image. One backend file (actualizacion_sistema.cpp) with a
// branch per system; whether the upgrade in place exists there at all is app/por_plataforma.h's
// row (actualizacionEnSitio): only then does an Actualizador exist and its watch run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sockets.h"

namespace rq::actualizacion::sistema {

// A file's identity and the two times the decision compares, in nanoseconds since the epoch.
struct Ficha {
  std::uint64_t dispositivo = 0;
  std::uint64_t nodo = 0;
  std::int64_t cambio = 0;        // ctime: when it took its name (a rename sets it)
  std::int64_t modificacion = 0;  // mtime: when it was last written or touched
};
std::optional<Ficha> ficha(const std::string& ruta);
// The file this process runs, even once its name was taken by another file.
std::optional<Ficha> imagenPropia();

// Executes `ejecutable` in this process with no arguments and the environment variable `marca`
// set to `version`. With `escucha`, that listening socket stays open across the exec (for the
// exec only: it is close-on-exec again when the exec fails) and its number goes in the
// environment variable `variableEscucha`. Returns only when that fails, with the reason.
std::string reejecutar(const std::string& ejecutable, const char* marca, const std::string& version,
                       std::optional<sockets::Nativo> escucha, const char* variableEscucha);

// Takes the socket number an earlier image left in `variable` and clears the variable, so that
// nothing this process starts sees it. Nothing when it is absent or not a number.
std::optional<sockets::Nativo> tomarHeredada(const char* variable);

// What `ejecutable --version` printed on its standard output, when it exited with 0 within
// `limite` seconds (no input, its errors dropped, the environment variable `marca` removed);
// otherwise why not. A child that takes longer is killed.
struct Respuesta {
  bool bien = false;
  std::string texto;  // the output, or the reason
};
Respuesta preguntarVersion(const std::string& ejecutable, const char* marca, double limite);

}  // namespace rq::actualizacion::sistema
