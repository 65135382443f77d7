// The owner of a socket from a table of sockets with their processes, as Windows keeps it. Pure
// over its lookups: compiled on every system, so the Windows answer is tested everywhere.
#include "platform/dueno_socket.h"

namespace rq::dueno::tablaPid {
namespace {

// Windows' System process: what the kernel itself holds (http.sys) is the system's. Process 0
// (the idle process) owns only sockets no process has any more (TIME_WAIT): nobody's, as a row
// that names no process is (Wine's table names none).
constexpr unsigned long kPidNinguno = 0;
constexpr unsigned long kPidSistema = 4;

std::optional<Usuario> duenoDe(const Consultas& consultas, unsigned long pid) {
  if (pid == kPidNinguno) return std::nullopt;
  if (pid == kPidSistema) return cuentaDelSistema();
  return consultas.usuario ? consultas.usuario(pid) : std::nullopt;
}

std::optional<std::vector<FilaTcp>> tablaDe(const Consultas& consultas) {
  return consultas.tabla ? consultas.tabla() : std::nullopt;
}

}  // namespace

std::optional<Usuario> deConexion(const Consultas& consultas, const Extremo& local, const Extremo& remoto) {
  const std::optional<std::vector<FilaTcp>> tabla = tablaDe(consultas);
  if (!tabla) return std::nullopt;
  for (const FilaTcp& fila : *tabla) {
    if (fila.estado != kEscuchando && fila.local == local && fila.remoto == remoto) return duenoDe(consultas, fila.pid);
  }
  return std::nullopt;
}

std::optional<Escuchante> deEscucha(const Consultas& consultas, std::uint16_t puerto) {
  const std::optional<std::vector<FilaTcp>> tabla = tablaDe(consultas);
  if (!tabla) return std::nullopt;
  for (const FilaTcp& fila : *tabla) {
    // Bound to 127.0.0.1, or to every address (which takes 127.0.0.1 too).
    if (fila.estado != kEscuchando || fila.local.puerto != puerto || (fila.local.ip != 0x7F000001 && fila.local.ip != 0)) {
      continue;
    }
    const std::optional<Usuario> usuario = duenoDe(consultas, fila.pid);
    if (!usuario) return std::nullopt;
    Escuchante escuchante;
    escuchante.uid = *usuario;
    escuchante.pid = static_cast<pid_t>(fila.pid);
    if (consultas.programa) escuchante.programa = consultas.programa(fila.pid).value_or("");
    return escuchante;
  }
  return std::nullopt;
}

}  // namespace rq::dueno::tablaPid
