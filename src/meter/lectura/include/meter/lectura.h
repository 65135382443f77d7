// The outcome of a meter download: one reading, or one of the ways a download fails.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "meter/apertura.h"
#include "platform/reloj.h"

namespace rq {

// One downloaded reading; an immutable value built only by the download.
struct Lectura {
  std::string serie;                    // printable ASCII, trimmed; may be empty
  std::vector<std::uint8_t> registros;  // the records reply as received, end mark 0x03 0x04 included
  Instante fecha;                       // when the download finished

  bool operator==(const Lectura&) const = default;
};

// How a download fails, with the text the log shows. what() is description().
class ErrorMedidor : public std::exception {
 public:
  enum class Caso { noAbre, incompleta, sinEndpoints, sinRespuesta };

  // noAbre: the domain and code of the transport's error that kept the interface shut, so that a
  // missing permission or a device held by another program can be told apart from the rest.
  // The text stays the description's alone.
  struct Causa {
    std::string dominio;
    int codigo = 0;
    // What the transport found out about why (a rule missing, the node's access, who holds it).
    std::optional<HechosApertura> hechos = std::nullopt;
    bool operator==(const Causa&) const = default;
  };

  static ErrorMedidor noAbre(std::string motivo, std::optional<Causa> causa = std::nullopt);
  static ErrorMedidor incompleta(std::int64_t bytes);
  static ErrorMedidor sinEndpoints();
  static ErrorMedidor sinRespuesta();

  Caso caso() const noexcept { return caso_; }
  const std::string& motivo() const noexcept { return motivo_; }  // noAbre's payload
  std::int64_t bytes() const noexcept { return bytes_; }          // incompleta's payload
  const std::optional<Causa>& causa() const noexcept { return causa_; }  // noAbre's cause, if known
  const std::string& description() const noexcept { return texto_; }
  const char* what() const noexcept override { return texto_.c_str(); }

 private:
  ErrorMedidor(Caso caso, std::string motivo, std::int64_t bytes);
  Caso caso_;
  std::string motivo_;
  std::int64_t bytes_;
  std::optional<Causa> causa_;
  std::string texto_;
};

}  // namespace rq
