// What only AppKit can do for the Qt desktop on macOS. An agent without a Dock icon
// (LSUIElement) is never the active application by itself, so an alert it opens may appear
// behind the window in front; AppKit is asked to make it active first, as the desktop does before
// every alert and before the window is brought forward. Main thread only.
#pragma once

namespace rq::macos {

// Makes this application the active one, ignoring the others (NSApp activateIgnoringOtherApps:).
void activarAplicacion();

}  // namespace rq::macos
