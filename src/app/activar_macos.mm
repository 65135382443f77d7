// Objective-C++ because AppKit has no C interface for activating an application; the one call is
// kept here so that the rest of the desktop stays C++. Compiled only into the macOS build.
#include "activar_macos.h"

#import <AppKit/AppKit.h>

namespace rq::macos {

void activarAplicacion() {
  [NSApp activateIgnoringOtherApps:YES];
}

}  // namespace rq::macos
