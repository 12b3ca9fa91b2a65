// Which texts the program's message boxes show as a plain box, and which in
// the scrolling, read-only view: the same rule in every window system.
#pragma once

#include <string>

// True when a text is shown in the plain box rather than the scrolling view:
// at most 25 lines of at most 100 bytes each.
bool FitsMessageBox(const std::string& text);
