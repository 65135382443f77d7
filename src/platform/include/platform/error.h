// The error value of the platform layer: a domain, a code and a human-readable description.
#pragma once

#include <stdexcept>
#include <string>

namespace rq {

// Thrown by platform facilities (files, sockets, the USB transport) and used as the failure of a
// read request. what() is the description, so any catch of std::exception sees the same text.
class Error : public std::runtime_error {
 public:
  Error(std::string dominio, int codigo, std::string descripcion)
      : std::runtime_error(descripcion), dominio_(std::move(dominio)), codigo_(codigo) {}

  const std::string& dominio() const noexcept { return dominio_; }
  int codigo() const noexcept { return codigo_; }
  std::string descripcion() const { return what(); }

 private:
  std::string dominio_;
  int codigo_;
};

}  // namespace rq
