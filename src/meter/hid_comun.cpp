#include <charconv>
#include <cstddef>

#include "meter/detalle/hid.h"

namespace rq::usb::hid {

namespace {

constexpr std::uint32_t kIOReturnNotPermitted = 0xE00002E2;
constexpr std::uint32_t kIOReturnExclusiveAccess = 0xE00002C5;
constexpr std::uint32_t errorAccessDenied = 0x5;
constexpr std::uint32_t errorSharingViolation = 0x20;

bool soloDigitos(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> ubicacionLibusb(std::string_view ruta) {
  // bus "-" port ("." port)* ":" configuration "." interface
  const auto dosPuntos = ruta.find(':');
  if (dosPuntos == std::string_view::npos) return std::nullopt;
  const std::string_view lugar = ruta.substr(0, dosPuntos);
  const std::string_view resto = ruta.substr(dosPuntos + 1);
  const auto guion = lugar.find('-');
  if (guion == std::string_view::npos || !soloDigitos(lugar.substr(0, guion))) return std::nullopt;
  std::string_view puertos = lugar.substr(guion + 1);
  for (;;) {
    const auto punto = puertos.find('.');
    if (!soloDigitos(puertos.substr(0, punto))) return std::nullopt;
    if (punto == std::string_view::npos) break;
    puertos = puertos.substr(punto + 1);
  }
  const auto punto = resto.find('.');
  if (punto == std::string_view::npos || !soloDigitos(resto.substr(0, punto)) || !soloDigitos(resto.substr(punto + 1)))
    return std::nullopt;
  return std::string(lugar);
}

Maximos maximosDe(std::span<const std::uint8_t> d, int interfaz) {
  Maximos m;
  bool enLaInterfaz = false;
  for (std::size_t i = 0; i + 2 <= d.size();) {
    const std::size_t largo = d[i];
    const std::uint8_t tipo = d[i + 1];
    if (largo < 2 || i + largo > d.size()) break;
    if (tipo == 0x04 && largo >= 9) {
      enLaInterfaz = d[i + 2] == interfaz && d[i + 3] == 0;  // bInterfaceNumber, bAlternateSetting
    } else if (tipo == 0x02) {
      enLaInterfaz = false;  // the next configuration
    } else if (tipo == 0x05 && largo >= 7 && enLaInterfaz && (d[i + 3] & 0x03) == 0x03) {
      const auto mps = static_cast<std::uint16_t>(d[i + 4] | d[i + 5] << 8);
      if (d[i + 2] & 0x80) {
        if (m.entrada == 0) m.entrada = mps;
      } else if (m.salida == 0) {
        m.salida = mps;
      }
    }
    i += largo;
  }
  return m;
}

std::optional<std::uint32_t> codigoEnTexto(std::string_view texto) {
  const auto inicio = texto.find("(0x");
  if (inicio == std::string_view::npos) return std::nullopt;
  const char* primero = texto.data() + inicio + 3;
  const char* ultimo = texto.data() + texto.size();
  std::uint32_t valor = 0;
  const auto [fin, error] = std::from_chars(primero, ultimo, valor, 16);
  if (error != std::errc() || fin == primero || fin == ultimo || *fin != ')') return std::nullopt;
  return valor;
}

int causaDe(Sistema sistema, std::uint32_t estado) {
  switch (sistema) {
    case Sistema::macos:
      if (estado == kIOReturnNotPermitted) return codigoSinPermiso;
      if (estado == kIOReturnExclusiveAccess) return codigoOcupado;
      break;
    case Sistema::windows:
      if (estado == errorAccessDenied) return codigoSinPermiso;
      if (estado == errorSharingViolation) return codigoOcupado;
      break;
    case Sistema::gnuLinux:
      break;  // hidapi's libusb backend gives no status: hid_linux.cpp looks at the node
  }
  return codigoOtro;
}

std::string textoDeFallo(int codigo, const std::string& dichos, const std::string& origen) {
  std::string texto = codigo == codigoSinPermiso ? textoSinPermiso
                      : codigo == codigoOcupado  ? textoOcupado
                                                 : "no se pudo abrir el dispositivo HID";
  if (!dichos.empty()) texto += " (" + dichos + ")";
  return texto + ": " + (origen.empty() ? "hid_open_path" : origen);
}

}  // namespace rq::usb::hid
