// Huge-page advice on large text buffers; see LargeText.h. The advice is
// Linux's (madvise); elsewhere a large text is an ordinary reserve, so the unit
// stays one for every system.
#include "LargeText.h"

#include <algorithm>
#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {
const size_t HugePage = 2u << 20;
}

std::string LargeText(size_t capacity)
{
    std::string text;
    text.reserve(capacity);
#if defined(__linux__)
    if (capacity >= 2 * HugePage) {
        // Advise the whole huge pages inside the buffer before anything
        // touches it; the advice is only a hint and may be refused.
        const auto begin = reinterpret_cast<uintptr_t>(text.data());
        const uintptr_t first = (begin + HugePage - 1) & ~(HugePage - 1);
        const uintptr_t last = (begin + capacity) & ~(HugePage - 1);
        if (last > first)
            madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    return text;
}

void ReserveText(std::string& text, size_t capacity)
{
    if (capacity <= text.capacity())
        return;
    if (capacity < 2 * HugePage) {
        text.reserve(capacity);
        return;
    }
    // Grow geometrically, as reserve would, so that appending block by block
    // stays linear.
    std::string grown = LargeText(std::max(capacity, text.capacity() * 2));
    grown += text;
    text.swap(grown);
}
