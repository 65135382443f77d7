// The activity log: time-stamped lines in one short text file.
//
// anotar() may be called from any thread and returns at once; the file work runs on one serial
// queue, so lines handed over from one thread are written in that order. The log swallows its
// own failures: a line it cannot write is lost, and the next line tries again. Anything but a
// regular file at the log's path (a FIFO, a device, a folder) counts as a file that can be
// neither read nor written; the file work never blocks on it.
#pragma once

#include <filesystem>
#include <string>

#include "platform/cola.h"
#include "platform/reloj.h"

namespace rq {

// One log file with its own writing queue.
class Bitacora {
 public:
  explicit Bitacora(std::filesystem::path archivo, Reloj& reloj = relojReal(), std::size_t limiteBytes = bytes);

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

  std::filesystem::path archivo_;
  Reloj& reloj_;
  std::size_t limiteBytes_;
  ColaSerial cola_;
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
