// Writes the system-wide login start entry of the managed piece: the same desktop entry the agent
// writes for one user, naming the installed executable, so that both come from one writer.
//   rq-entrada-sistema EXECUTABLE OUTPUT
#include <cstdio>
#include <exception>

#include "platform/archivos.h"
#include "platform/plataforma.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("uso: rq-entrada-sistema EJECUTABLE SALIDA\n", stderr);
    return 2;
  }
  try {
    rq::archivos::escribirAtomico(argv[2], rq::plataforma::contenidoInicio(rq::plataforma::activa(), argv[1]));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "rq-entrada-sistema: %s\n", error.what());
    return 1;
  }
  return 0;
}
