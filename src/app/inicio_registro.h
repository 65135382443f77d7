// Windows' login start in the registry: the Run values of this user and of the computer, and the
// values Windows' Startup settings keep beside them (StartupApproved\Run), named as the platform
// description says. Read and written in inicio_registro_windows.cpp; elsewhere there is no
// registry (inicio_registro_sin.cpp): nothing is read, and writing fails with its reason.
#pragma once

#include <optional>
#include <string>

#include "platform/plataforma.h"

namespace rq::Inicio::registro {

struct Valores {
  std::optional<std::string> usuario;            // HKEY_CURRENT_USER's Run value (UTF-8 text)
  std::optional<std::string> aprobacionUsuario;  // the Startup settings' bytes for it
  std::optional<std::string> maquina;            // HKEY_LOCAL_MACHINE's Run value
  std::optional<std::string> aprobacionMaquina;  // and its Startup settings' bytes
};
Valores leer(const plataforma::Descripcion& d);

// Writes this user's Run value, and takes away the Startup settings' value for it: the user
// turned the login start on in the agent's own menu. Throws rq::Error with Windows' reason.
void escribir(const plataforma::Descripcion& d, const std::string& lineaDeComandos);
// Removes this user's Run value and its Startup settings' value; a missing one is no error.
void eliminar(const plataforma::Descripcion& d);

}  // namespace rq::Inicio::registro
