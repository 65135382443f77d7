// rq-medidor-emulado's command line: how the emulated meter behaves, and the command to run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rq::emulado {

struct Opciones {
  std::string serie = "RQ000001";
  std::size_t registros = 600;   // bytes of the records reply, end mark included
  std::vector<std::uint8_t> archivo;  // the records reply read from --archivo-registros
  std::string archivoRegistros;  // empty: made-up records of `registros` bytes
  bool mudo = false;             // never answers anything
  int fallar = 0;                // the first K serial-number commands go unanswered
  long cortar = -1;              // the first records reply: unplug after this many bytes
  bool sinFin = false;           // the records never end
  bool basura = false;           // stale bytes waiting before the first drain
  bool ocupado = false;          // another program holds the interface
  double conectarTras = 0.0;     // seconds before the meter is plugged in
  double desconectarTras = -1;   // seconds after the first plugging in, unplug
  double reconectarTras = -1;    // seconds after any unplug, plug in again
  unsigned maxPaquete = 64;
  bool bulk = false;             // vendor class with bulk 0x82/0x03 instead of HID 0x81/0x01
  std::vector<std::string> comando;
};

// The records reply, end mark included: the file's bytes, or `registros` made-up ones.
std::vector<std::uint8_t> registrosDe(const Opciones& o);

enum class Pedido { ejecutar, ayuda, error };

// Parses argv[1..] into `o`; an error has been explained on standard error already.
Pedido leerOpciones(int argc, char** argv, Opciones& o);

// The usage text.
void uso(FILE* destino);

}  // namespace rq::emulado
