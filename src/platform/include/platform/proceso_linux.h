// What only the Linux half of the process's information offers (proceso_linux.cpp), apart so that
// no other system's build sees it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace rq::proceso {

// The executable that a /proc/<pid>/exe link names, without the mark of a replaced file; nothing
// when the link cannot be read or does not give an absolute path.
std::optional<std::string> ejecutableDeEnlace(const std::filesystem::path& enlace);

}  // namespace rq::proceso
