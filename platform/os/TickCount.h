// A millisecond counter for deadlines that must not move with the clock.
#pragma once

#include <cstdint>

namespace System {

// Milliseconds since an arbitrary start, 32 bits, wrapping.
uint32_t GetTickCount();

} // namespace System
