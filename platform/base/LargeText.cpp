// Huge-page advice on large text buffers, and the moves between them that give
// the source's memory back as they go; see LargeText.h. The advice and the
// giving back are Linux's (madvise); elsewhere a large text is an ordinary
// reserve and a move an ordinary copy, so the unit stays one for every system.
#include "LargeText.h"

#include <algorithm>
#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

const size_t HugePage = 2u << 20;

// AppendText copies this much before it gives the copied part back: whole
// huge pages, so that no huge page is split.
const size_t MovePiece = 4 * HugePage;

uintptr_t HugePageAbove(const char* p)
{
    return (reinterpret_cast<uintptr_t>(p) + HugePage - 1) & ~(HugePage - 1);
}

uintptr_t HugePageBelow(const char* p)
{
    return reinterpret_cast<uintptr_t>(p) & ~(HugePage - 1);
}

// Gives the whole huge pages from first up to end back to the system and
// returns where the next release starts. The bytes there read as zeros
// afterwards, so only memory that nobody reads again may be released: the part
// of a source that has already been copied.
uintptr_t Release(uintptr_t first, const char* end)
{
    const uintptr_t last = HugePageBelow(end);
    if (last <= first)
        return first;
#if defined(__linux__)
    madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#endif
    return last;
}

} // namespace

std::string LargeText(size_t capacity)
{
    std::string text;
    text.reserve(capacity);
#if defined(__linux__)
    if (capacity >= 2 * HugePage) {
        // Advise the whole huge pages inside the buffer before anything
        // touches it; the advice is only a hint and may be refused.
        const uintptr_t first = HugePageAbove(text.data());
        const uintptr_t last = HugePageBelow(text.data() + capacity);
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
    // stays linear; and a sixteenth beyond the size asked for, so that the
    // small blocks that follow a large one (the window's position after a
    // document) do not move the whole text once more. Room never written costs
    // no memory.
    std::string grown = LargeText(std::max(capacity + capacity / 16, text.capacity() * 2));
    AppendText(grown, std::move(text));
    text.swap(grown);
}

void AppendText(std::string& text, std::string&& source)
{
    ReserveText(text, text.size() + source.size());
    if (source.size() < 2 * MovePiece) {
        text += source;
    } else {
        const char* const data = source.data();
        uintptr_t released = HugePageAbove(data);
        for (size_t done = 0; done < source.size();) {
            const size_t piece = std::min(MovePiece, source.size() - done);
            text.append(data + done, piece);
            done += piece;
            released = Release(released, data + done);
        }
    }
    std::string().swap(source);
}
