// The agent's command line: no argument starts the agent, and so does the platform's mark of a
// start at login alone (Windows' Run value carries "--al-iniciar-sesion"); --version and --help
// print and end; anything else is an error that ends the program before it starts anything (no instance lock,
// no log line, no port). A process serial number ("-psn_0_12345", which macOS may pass on the
// first launch from Finder) is no argument of ours: it is ignored wherever it comes, or the
// agent would end with a message on a standard error nobody sees.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rq {

struct OrdenLinea {
  enum class Accion { arrancar, imprimir };
  Accion accion = Accion::arrancar;
  // imprimir: what to print, which stream it goes to, and the exit status.
  std::string texto;
  bool aErrores = false;  // standard error rather than standard output
  int codigo = 0;
};

// The usage text (several lines, ending in a line feed). `programa` is the name it is called by.
std::string usoLinea(std::string_view programa);

// What the arguments ask for (without argv[0]). `version` is the short version shown by --version;
// `marcaInicio` the login start's mark on this platform (none: empty).
OrdenLinea leerArgumentos(const std::vector<std::string_view>& argumentos, std::string_view version,
                          std::string_view marcaInicio = {});

}  // namespace rq
