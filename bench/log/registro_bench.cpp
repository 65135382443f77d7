// The log's cost. First, what one line costs in steady use: 20,000 lines of 60 bytes written one
// after another into a log that keeps cutting itself (time per line, and the bytes the disk was
// handed per line, from /proc/self/io). Then its cost against a huge file at its place (planted,
// or grown by another program): peak RSS while it writes lines over a 300 MB log of one line and
// of many lines. The log reads only the end it can keep, so that figure stays near the program's
// own size (goal: under 16 MiB).
//   bench_registro [MiB]   (300 by default; the files are made in a temporary folder and removed)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/registro.h"

namespace {

long picoKiB() {
  rusage uso{};
  ::getrusage(RUSAGE_SELF, &uso);
  return uso.ru_maxrss;
}

// Writes `mib` MiB to `ruta` a block at a time (so the planting itself costs no memory): one
// line with no line feed but the last, or lines of 80 bytes.
void plantar(const std::filesystem::path& ruta, long mib, bool unaLinea) {
  std::string bloque(1 << 20, 'x');
  if (!unaLinea) {
    for (std::size_t i = 79; i < bloque.size(); i += 80) bloque[i] = '\n';
  }
  std::FILE* f = std::fopen(ruta.c_str(), "w");
  if (f == nullptr) std::exit(1);
  for (long i = 0; i < mib; ++i) std::fwrite(bloque.data(), 1, bloque.size(), f);
  std::fputc('\n', f);
  std::fclose(f);
}

// Bytes this process has had written to storage so far (write_bytes of /proc/self/io), or -1.
long long bytesEscritos() {
  std::ifstream io("/proc/self/io");
  for (std::string clave; io >> clave;) {
    long long valor = 0;
    io >> valor;
    if (clave == "write_bytes:") return valor;
  }
  return -1;
}

// Steady use: a line at a time, each waited for, as the agent's lines come.
void lineaPorLinea(const std::filesystem::path& archivo) {
  constexpr int lineas = 20000;
  const std::string texto(38, 'x');  // with the time stamp and its two spaces: 60 bytes a line
  rq::Bitacora log(archivo);
  const long long antes = bytesEscritos();
  const auto inicio = std::chrono::steady_clock::now();
  for (int i = 0; i < lineas; ++i) {
    log.anotar(texto);
    log.esperarEscrituras(600.0);
  }
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  const long long despues = bytesEscritos();
  std::printf("%d líneas de 60 bytes, una a una: %.1f µs por línea; %.0f bytes al disco por línea\n", lineas,
              segundos * 1e6 / lineas, antes < 0 || despues < 0 ? -1.0 : static_cast<double>(despues - antes) / lineas);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 300;
  std::string plantilla = (std::filesystem::temp_directory_path() / "rq-bench-registro-XXXXXX").string();
  if (::mkdtemp(plantilla.data()) == nullptr) return 1;
  const std::filesystem::path archivo = std::filesystem::path(plantilla) / "RivivuQuibel.log";
  int estado = 0;
  lineaPorLinea(archivo);
  std::filesystem::remove(archivo);
  for (const bool unaLinea : {true, false}) {
    plantar(archivo, mib, unaLinea);
    // Each case in a process of its own, so each peak is its own.
    const pid_t hijo = ::fork();
    if (hijo == 0) {
      const long antes = picoKiB();
      rq::Bitacora log(archivo);
      for (int i = 0; i < 100; ++i) log.anotar("línea de prueba " + std::to_string(i));
      log.esperarEscrituras(600.0);
      const long pico = picoKiB();
      std::printf("%ld MiB de %s: pico de RSS %.1f MiB (antes %.1f MiB); el archivo queda en %ju bytes\n", mib,
                  unaLinea ? "una sola línea" : "muchas líneas", static_cast<double>(pico) / 1024.0, static_cast<double>(antes) / 1024.0,
                  static_cast<std::uintmax_t>(std::filesystem::file_size(archivo)));
      std::fflush(stdout);
      std::_Exit(pico < 16 * 1024 ? 0 : 2);
    }
    int salida = 0;
    ::waitpid(hijo, &salida, 0);
    if (!WIFEXITED(salida) || WEXITSTATUS(salida) != 0) estado = 2;
  }
  std::filesystem::remove_all(plantilla);
  return estado;
}
