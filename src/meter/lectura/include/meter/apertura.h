// What the USB transport found out about a device that would not open: the facts that tell a user
// without permission, or with another program holding the meter, what to do about it. Each fact
// is known or not; a transport gives what its system lets it find.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rq {

struct HechosApertura {
  unsigned usuario = 0;                 // the user who tried to open it
  std::optional<bool> reglaInstalada;   // the package's udev rule file is in place
  std::string nodo;                     // the device node, when there is one
  std::optional<unsigned> duenio;       // the node's owner, group and permission bits
  std::optional<unsigned> grupo;
  std::optional<unsigned> modo;
  // The users the node's access list names (empty: it names none; nothing: it could not be read).
  // The desktop's login manager names there the user of the session at the computer.
  std::optional<std::vector<unsigned>> usuariosAcl;
  std::optional<int> pidOcupante;       // another process that has the node open
  std::optional<std::string> ocupante;  // and its program's name

  bool operator==(const HechosApertura&) const = default;
};

// The facts as one short Spanish phrase for the log ("/dev/bus/usb/001/005: dueño 0, grupo 0,
// modo 0664, sin usuarios en su ACL; regla de udev instalada"); empty when nothing is known.
std::string describir(const HechosApertura& hechos);

}  // namespace rq
