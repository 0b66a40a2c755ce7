// Pictures of what the screen shows, for the tests of the agent's windows:
// a rectangle of the screen (the virtual desktop under wine) copied with GDI
// and written as a 24-bit BMP file, so that a test run needs no image tool.
#pragma once

#include <string>

#include "kovra-agent-windows/w32/win32.h"
#include "errors/error.h"

namespace kovra::agentwin::testing {

// Writes the screen's pixels inside `area` (screen coordinates) to `path`.
Status SaveScreenArea(const RECT& area, const std::string& path);

// The same for the window's frame as it shows on the screen now.
Status SaveWindowPicture(HWND window, const std::string& path);

}  // namespace kovra::agentwin::testing
