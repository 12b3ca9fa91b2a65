// The rule that puts a window stored on a screen that is gone back where its
// user can see it; everything in 64 bits, since the stored position may be
// any integer and a window's far edge must not wrap.
#include "ScreenPlacement.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

// How much of the title bar must lie in one work area to take hold of it.
constexpr int64_t GrabWidth = 64;
constexpr int64_t GrabHeight = 8;

struct TRect64 {
    int64_t Left;
    int64_t Top;
    int64_t Right;
    int64_t Bottom;

    int64_t Width() const { return Right - Left; }
    int64_t Height() const { return Bottom - Top; }
};

TRect64 Widen(const TScreenRect& r)
{
    return {r.Left, r.Top, r.Right, r.Bottom};
}

// The part of both rectangles, empty (zero width or height) when they miss.
TRect64 Intersection(const TRect64& a, const TRect64& b)
{
    const int64_t left = std::max(a.Left, b.Left);
    const int64_t top = std::max(a.Top, b.Top);
    return {left, top, std::max(left, std::min(a.Right, b.Right)), std::max(top, std::min(a.Bottom, b.Bottom))};
}

// The gap between two spans along one axis, 0 when they touch or overlap.
int64_t Gap(int64_t aStart, int64_t aEnd, int64_t bStart, int64_t bEnd)
{
    return std::max<int64_t>({0, bStart - aEnd, aStart - bEnd});
}

// The start of a span of the given length moved as little as possible to lie
// in [areaStart, areaEnd); at areaStart when it cannot.
int64_t ClampStart(int64_t start, int64_t length, int64_t areaStart, int64_t areaEnd)
{
    return std::max(areaStart, std::min(start, areaEnd - length));
}

int ToInt(int64_t value)
{
    return static_cast<int>(
        std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace

TScreenPoint PlaceWindowOnScreen(TScreenPoint stored, int width, int height, int titleBarHeight,
                                 const TScreenLayout& screens)
{
    const int64_t w = std::max(width, 1);
    const int64_t h = std::max(height, 1);
    const TRect64 window{stored.Left, stored.Top, stored.Left + w, stored.Top + h};
    // A window without a frame: its top edge must show as much as a title
    // bar would.
    const int64_t bar = std::min<int64_t>(titleBarHeight > 0 ? titleBarHeight : GrabHeight, h);
    const TRect64 titleBar{window.Left, window.Top, window.Right, window.Top + bar};
    const int64_t grabWidth = std::min(GrabWidth, w);
    const int64_t grabHeight = std::min(GrabHeight, bar);

    std::vector<TRect64> areas;
    for (const TScreenRect& area : screens.WorkAreas) {
        const TRect64 a = Widen(area);
        // A screen of no size (one being switched off) holds nothing.
        if (a.Width() > 0 && a.Height() > 0)
            areas.push_back(a);
    }
    if (areas.empty())
        return stored;

    for (const TRect64& area : areas) {
        const TRect64 visible = Intersection(titleBar, area);
        if (visible.Width() >= grabWidth && visible.Height() >= grabHeight)
            return stored;
    }

    std::optional<TRect64> best;
    double bestDistance = 0;
    for (const TRect64& area : areas) {
        const bool near = Gap(window.Left, window.Right, area.Left, area.Right) <= w
                          && Gap(window.Top, window.Bottom, area.Top, area.Bottom) <= h;
        if (!near)
            continue;
        const int64_t left = ClampStart(window.Left, w, area.Left, area.Right);
        const int64_t top = ClampStart(window.Top, h, area.Top, area.Bottom);
        // In floating point: a move may be as long as the window is wide,
        // and the square of that does not fit in 64 bits.
        const double dx = static_cast<double>(left - window.Left);
        const double dy = static_cast<double>(top - window.Top);
        const double distance = dx * dx + dy * dy;
        if (!best || distance < bestDistance) {
            best = TRect64{left, top, left + w, top + h};
            bestDistance = distance;
        }
    }
    if (best)
        return {ToInt(best->Left), ToInt(best->Top)};

    const std::size_t primaryIndex = screens.Primary < screens.WorkAreas.size() ? screens.Primary : 0;
    TRect64 primary = Widen(screens.WorkAreas[primaryIndex]);
    if (primary.Width() <= 0 || primary.Height() <= 0)
        primary = areas.front();
    const int64_t left = primary.Left + std::max<int64_t>(0, (primary.Width() - w) / 2);
    const int64_t top = primary.Top + std::max<int64_t>(0, (primary.Height() - h) / 2);
    return {ToInt(left), ToInt(top)};
}
