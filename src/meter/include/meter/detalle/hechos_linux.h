// The pieces of finding out, on Linux, why the meter's usbfs node would not open. Used by the
// libusb backend when libusb_open or claiming the interface fails for want of permission or
// because the device is busy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meter/apertura.h"

namespace rq::usb::hechos {

// The file the package installs for the meter, and the folders udev reads rules from, in the order
// in which a file of one hides a file of the same name in the next.
inline constexpr const char* reglaPaquete = "60-rivivu-quibel.rules";
inline const std::vector<std::string> carpetasReglas = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                                        "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};

// The usbfs node of the device at `bus` and `direccion`: /dev/bus/usb/BBB/DDD.
std::string nodoUsbfs(int bus, int direccion);

// Whether the rule `nombre` is in force: the first folder that has a file of that name decides,
// and there it must be a non-empty regular file (a link to /dev/null, as an administrator masks
// a rule with, is not).
bool reglaInstalada(const std::vector<std::string>& carpetas, std::string_view nombre);

// The users named in a POSIX access list, from the bytes of its "system.posix_acl_access"
// attribute; nothing when they do not read as one.
std::optional<std::vector<unsigned>> usuariosDeAcl(std::string_view atributo);

// Another process that has the file at `ruta` open: the first one under `proc` other than
// `excluido` with a descriptor on the same device and inode (never matched by path, which may
// be reached through another name), with its program's name. Only processes whose descriptors
// this user may see are looked at.
std::optional<std::pair<int, std::string>> ocupanteDe(const std::string& ruta, int excluido,
                                                       const std::string& proc = "/proc");

// All the facts for an open that failed with libusb's `codigo` (permission: the rule, the node's
// owner, mode and access list; busy: who holds it), for `nodo` and this process's user.
HechosApertura hechosDe(int codigo, const std::string& nodo);

}  // namespace rq::usb::hechos
