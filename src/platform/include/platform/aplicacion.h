// What the program knows about itself (its bundle's information) and its process environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rq::aplicacion {

struct Informacion {
  std::optional<std::string> versionCorta;    // the short version, when the build gives one
  std::string identificador;                  // "com.tarsen.rivivu-quibel"
  std::optional<std::string> rutaEjecutable;  // the running executable's full path
  std::string rutaBundle;                     // the program's folder (plataforma::carpetaPrograma)
};

// The running program's information: version and identifier compiled in, paths from the system.
Informacion propia();

// The value of one environment variable, or nothing.
std::optional<std::string> entorno(const char* nombre);
// Takes the variable out of this process's environment (and so out of the programs it starts).
void quitarDelEntorno(const char* nombre);

// The command line the program entry was started with, without the program: kept by the entry
// (fijarArgumentos), read where a start is told apart by its arguments (Windows' login start).
void fijarArgumentos(std::vector<std::string> argumentos);
std::vector<std::string> argumentos();

}  // namespace rq::aplicacion
