// The USB transport over hidapi, for a meter whose interface 0 is of HID class: the agent's on
// macOS and Windows, and on Linux in a build with RQ_HIDAPI (hidapi's libusb backend).
//
// Pipes are reports: an interface has one IN pipe, its input reports, and one OUT pipe, its
// output reports, whatever endpoint address is asked for. A packet out is one output report
// (report ID 0, then the packet's bytes); a packet in is one input report. maxPaquete() is the
// interrupt endpoint's wMaxPacketSize where the system shows it (Linux); elsewhere the IN pipe
// says 64 (the largest full-speed interrupt packet: a buffer that holds any report of the
// meter) and the OUT pipe 0 (a two-byte output report, which Windows pads to the report's length).
//
// Each open interface has one thread ("usb-hid") that runs hidapi's reads and sends; a read's
// completion runs there. hidapi's reads wait at most porcionLectura at a time, so an abort
// returns within about that. A send waits on `reloj` for hidapi (whose own time-out is 1 s on
// Linux and Windows) at most esperaMaximaEnvio + margenEnvioHid; a send still under way then is
// left to the thread, which closes the device once hidapi returns.
//
// Attachment ids are numbered from primeraConexionHid, in the order walks show the attachments,
// so that they never meet the libusb transport's ids (numbered from 1) in one bus, and a log line
// with the id tells which transport served.
#pragma once

#include <cstdint>
#include <memory>

#include "meter/usb.h"
#include "platform/reloj.h"

namespace rq::usb {

inline constexpr double porcionLectura = 0.001;  // seconds
inline constexpr double margenEnvioHid = 2.0;    // seconds past esperaMaximaEnvio
inline constexpr std::uint64_t primeraConexionHid = 1000000001;

// The HID interfaces of devices 8E14:0900 (the only ones hidapi is asked for: on macOS and
// Windows listing a device costs opening it). When hidapi cannot be initialised, every
// enumeration returns nullptr.
std::unique_ptr<Bus> busHid(Reloj& reloj = relojReal());

}  // namespace rq::usb
