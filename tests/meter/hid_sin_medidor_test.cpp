// The HID transport on a computer without the meter: hidapi starts (on Windows it loads hid.dll and
// cfgmgr32.dll itself) and a walk finds nothing; when hidapi cannot start, every walk is empty all
// the same, the answer of a host that cannot be asked.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "meter/medidor.h"
#include "meter/usb_hid.h"

namespace rq {
namespace {

#if defined(_WIN32)
bool bajoWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#endif

TEST(HidSinMedidor, NoHallaNada) {
  auto bus = usb::busHid();
  EXPECT_FALSE(Medidor::buscar(*bus));
  EXPECT_FALSE(Medidor::buscar(*bus));  // and once more, after a walk has been numbered
}

TEST(HidSinMedidor, HidapiArranca) {
#if defined(_WIN32)
  // Wine 8 has no CM_Get_Device_Interface_PropertyW, which hidapi's hid_init asks cfgmgr32.dll for.
  if (bajoWine()) GTEST_SKIP() << "Wine no tiene todo lo que hidapi pide a cfgmgr32.dll";
#endif
  EXPECT_NE(usb::busHid()->enumerar(), nullptr);
}

}  // namespace
}  // namespace rq
