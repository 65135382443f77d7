// What the program knows about itself (what a macOS bundle's information would say) and its
// process environment.
#pragma once

#include <optional>
#include <string>

namespace rq::aplicacion {

struct Informacion {
  std::optional<std::string> versionCorta;    // the short version, when the build gives one
  std::string identificador;                  // "com.tarsen.rivivu-quibel"
  std::optional<std::string> rutaEjecutable;  // the running executable's full path
  std::string rutaBundle;                     // the folder that holds the executable
};

// The running program's information: version and identifier compiled in, paths from /proc/self/exe.
Informacion propia();

// The value of one environment variable, or nothing.
std::optional<std::string> entorno(const char* nombre);

}  // namespace rq::aplicacion
