// The activity log: time-stamped lines in one short text file.
//
// anotar() may be called from any thread and returns at once; the file work runs on one serial
// queue, so lines handed over from one thread are written in that order. The log swallows its
// own failures: a line it cannot write is lost, and the next line tries again. Anything but a
// regular file at the log's path (a FIFO, a device, a folder) counts as a file that can be
// neither read nor written; the file work never blocks on it.
//
// Each line is appended to the file with one write; only when a line would take the file past
// its bounds (`maximo` pieces, `bytes` bytes) is the file cut, by writing what stays into a
// temporary file that then takes the log's place. The file therefore only ever holds whole
// lines: a write that falls short is taken back, and a last line left torn by an earlier crash
// is dropped rather than joined to the next one.
//
// The log's folder is written only when it is a place no other user can touch: this user's, not
// a link, not writable by its group or others (archivos::abrirCarpetaPrivada). It is checked
// before the first line and then held open, so a link put at its path later changes nothing.
// While something others could reach is at its path, nothing is written there, not even a
// temporary file: the lines go to a stand-in (standard error), after one line that says why.
// A folder the system cannot make or open loses the line, as any line the log cannot write.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/cola.h"
#include "platform/reloj.h"

namespace rq {

// One log file with its own writing queue.
class Bitacora {
 public:
  struct Opciones {
    std::size_t limiteBytes;  // `bytes` unless a test wants a smaller bound
    // Make the folder (mode 0700) when it is missing; otherwise a missing folder loses the line.
    bool crearCarpeta = false;
    // Where the lines go while the folder is no private place; standard error when empty.
    std::function<void(const std::string&)> sustituto;
  };

  explicit Bitacora(std::filesystem::path archivo, Reloj& reloj = relojReal(), std::size_t limiteBytes = bytes);
  Bitacora(std::filesystem::path archivo, Reloj& reloj, Opciones opciones);
  ~Bitacora();

  // Appends "<ISO 8601 time>  <texto>\n"; the time is taken now, on the caller's thread.
  void anotar(const std::string& texto);
  // Waits until every line handed over before this call has been written (or dropped), for at
  // most `segundos` on the log's clock; false when the time ran out first.
  bool esperarEscrituras(double segundos);
  const std::filesystem::path& archivo() const { return archivo_; }

  // The file keeps at most this many pieces (lines plus the empty piece after the last one);
  // past that only the newest `conservadas` pieces stay.
  static constexpr std::size_t maximo = 600;
  static constexpr std::size_t conservadas = 500;
  // Nor does it ever hold more than this many bytes: past that only the newest whole lines that
  // fit stay, and a text longer than this by itself is dropped. Only this much of the file's end
  // is ever read, so a huge file (planted, or left by another program) costs no more.
  static constexpr std::size_t bytes = 256 * 1024;

 private:
  friend struct PruebaBitacora;  // tests wait for the writing queue on real time
  struct Escritor;               // what the writing queue keeps between lines

  std::filesystem::path archivo_;
  Reloj& reloj_;
  std::unique_ptr<Escritor> escritor_;  // touched only by tasks on cola_
  ColaSerial cola_;                     // last: destroyed first, its tasks done before the rest goes
};

namespace Registro {

// Where the platform keeps the log (on Linux $XDG_STATE_HOME/rivivu-quibel/RivivuQuibel.log, by
// default under ~/.local/state; on macOS ~/Library/Logs/RivivuQuibel.log), fixed on first use.
const std::filesystem::path& url();
// Appends one line to the program's log. Any thread; never waits for the disk.
void anotar(const std::string& texto);
// The program's log, created on first use.
Bitacora& bitacora();

}  // namespace Registro
}  // namespace rq
