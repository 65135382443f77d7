// What Explorer does when it starts again: broadcast "TaskbarCreated" to every top-level window,
// so programs add their notification-area icons anew. Wine's explorer does not broadcast it when
// restarted, so the test does it after starting it again.
#include <windows.h>

int main() {
  const UINT mensaje = ::RegisterWindowMessageW(L"TaskbarCreated");
  return ::SendNotifyMessageW(HWND_BROADCAST, mensaje, 0, 0) ? 0 : 1;
}
