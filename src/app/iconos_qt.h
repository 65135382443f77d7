// Our four status symbols as Qt icons, drawn from the SVG files built into the module.
#pragma once

#include <QIcon>
#include <string>

namespace rq {

// The icon of `simbolo` ("drop.fill", …) at the sizes tray hosts ask for; a null icon when the
// module carries no drawing of that name. Main thread only (the drawings are kept).
QIcon iconoDe(const std::string& simbolo);

}  // namespace rq
