// An upgrade that takes effect without a new login. When the package replaces the installed
// executable (dpkg writes the new file beside it and renames it over the old one, so the running
// image lives on, deleted), the agent notices through a watch on the executable's folder and, once
// the package's files are all in place and the agent is idle, first asks the new file its version
// (`--version`, as a child, within 2 s: it must answer the version the package's stamp holds) and
// then executes the installed path again in its own process. The listening socket passes to the
// new image open (its number in `escuchaHeredada`), so the port is never free and no page meets
// a refused connection; the instance lock closes with the old image and the new one takes it
// again. The re-executed agent carries a mark in its environment, the version it replaced, so it
// shows no welcome and logs both versions. A new file that does not answer its version is not
// executed: the old agent keeps running, logs why, and tries again when the stamp is rewritten.
//
// Only where a package replaces the executable in place (Linux: actualizacion_sistema.cpp says
// which systems) does an Actualizador exist; elsewhere nothing of it starts.
//
// Threading contract: Actualizador's checks run on the loop of the small watchers (bucle.h), where
// the folder watcher's notice starts them, and never block it: `resumen` copies the reader's
// published snapshot, and `pedidos` asks and is answered later, on any thread. `reejecutar` is
// called from the loop too, and does not return when it works.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/archivos.h"
#include "platform/plataforma.h"
#include "platform/reloj.h"
#include "platform/sockets.h"
#include "reader/rivivu.h"

namespace rq {
class BucleEventos;
}

namespace rq::actualizacion {

// The environment variable that marks a re-executed agent; it holds the version it replaced.
inline constexpr const char* marca = "RQ_VERSION_ANTERIOR";
// The environment variable that holds the number of the listening socket the earlier image left
// open; the new image reads it once, at start, and clears it (tomarEscuchaHeredada).
inline constexpr const char* escuchaHeredada = "RQ_ESCUCHA_HEREDADA";
// How long the new file has to answer `--version`, in seconds.
inline constexpr double limitePrueba = 2.0;

// What the decision looks at.
struct Situacion {
  bool reemplazado = false;  // the installed path names another file than the one this process runs
  bool instalado = false;    // the package's stamp is newer than that file: its files are all in place
  bool fallido = false;      // executing that same file failed before
  bool leyendo = false;      // a download is under way
  bool pedidos = false;      // a page waits for a reading
  bool guardada = false;     // a reading is stored for the page
  bool conectado = false;    // the meter is attached: the new image would take it for a new
                             // attachment and download it again
};
enum class Paso {
  nada,        // nothing to do: no new file, or one that already failed
  esperar,     // a new file, but not yet: the package is still unpacking, or the agent is busy
  reejecutar,  // execute the installed path now
};
// May the agent re-execute now?
Paso decidir(const Situacion& s);
// The part of the situation that says whether the agent is busy, from the reader's summary and
// its requests waiting for a reading.
Situacion ocupacion(const Rivivu::Resumen& resumen, std::size_t pedidos);

// The version a re-executed agent replaced, from its environment; an empty value counts as absent.
std::optional<std::string> versionAnterior(const plataforma::Variables& variables);
// The log line of the re-executed agent.
std::string lineaActualizada(std::string_view anterior, std::string_view nueva);
// The log line of the agent about to re-execute, and the one when it could not.
inline constexpr const char* lineaReinicio = "hay una versión nueva instalada: el agente se reinicia con ella";
std::string lineaFallo(std::string_view error);
// The log line when the new file was not executed because it did not answer its version.
std::string lineaNoResponde(std::string_view motivo);

// Whether `salida`, what the new file printed for `--version`, names this program at `esperada`
// (the version the package's stamp holds; empty: any version). Empty when it does, else why not.
std::string comprobarVersion(std::string_view salida, std::string_view esperada);
// Asks `ejecutable` its version as a child (limitePrueba) and checks it against `esperada`.
// Empty when it answered it, else why not.
std::string probar(const std::string& ejecutable, const std::string& esperada);

// The stamp the package's postinst touches once all its files are in place:
// "<executable's folder>/../lib/rivivu-quibel/actualizado" (/usr/lib/rivivu-quibel/actualizado
// for /usr/bin/rivivu-quibel).
archivos::Ruta sello(std::string_view ejecutable);

// Executes `ejecutable` in this process with the mark set to `version` and no arguments; with
// `escucha`, that listening socket stays open for the new image, which finds its number in
// `escuchaHeredada`. Returns only when that fails, with the reason (at once where the system has
// no upgrade in place); `escucha` is then still this process's, close-on-exec again.
std::string reejecutar(const std::string& ejecutable, const std::string& version,
                       std::optional<sockets::Nativo> escucha = std::nullopt);
// The listening socket an earlier image left open, once: the variable is cleared. Nothing when
// this start is not such a re-execution (or the variable holds no socket number).
std::optional<sockets::Nativo> tomarEscuchaHeredada();

class Actualizador {
 public:
  struct Entorno {
    std::string ejecutable;  // the installed path the agent runs from
    archivos::Ruta imagen;   // the file this process runs; empty: this process's own image
    archivos::Ruta sello;    // the package's stamp (see sello())
    std::function<Rivivu::Resumen()> resumen;
    // Asks how many requests wait for a reading; the answer comes to the function given, once,
    // on any thread (Rivivu::pedidosEnEspera's asynchronous form).
    std::function<void(std::function<void(std::size_t)> respuesta)> pedidos;
    std::function<void(const std::string&)> anotar;
    // Executes the new file; returns (with the reason) only when that fails.
    std::function<std::string(const std::string& ejecutable)> reejecutar;
    // Checks the new file before it is executed: empty when it answers `esperada` (the stamp's
    // content) as its version, else why not. None: probar() above.
    std::function<std::string(const std::string& ejecutable, const std::string& esperada)> probar;
    Reloj* reloj = nullptr;          // none: the real clock
    BucleEventos* bucle = nullptr;   // where the checks run; none: bucleComun()
    double pausa = 1.0;  // seconds between checks while it waits for the agent to be idle
  };
  // Watches the executable's folder and the stamp's. Nothing (no Actualizador) where the system
  // replaces no executable in place; none of the folders watched where they cannot be (the
  // upgrade then takes effect at the next login, as before).
  static std::unique_ptr<Actualizador> crear(Entorno entorno);
  // Any thread; after it returns no new check starts.
  ~Actualizador();

  // Posts one check (the watcher does it on every change in the folders).
  void revisar();

 private:
  explicit Actualizador(Entorno entorno);
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace rq::actualizacion
