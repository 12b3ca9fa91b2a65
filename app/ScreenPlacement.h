// Where the main window opens, given where it was stored and the screens
// there are now: the same rule on every window system, over plain rectangles
// in screen pixels (each system turns its own screens into them).
#pragma once

#include <cstddef>
#include <vector>

// A rectangle of screen pixels; Right and Bottom are just outside it, as in a
// Win32 RECT (width = Right - Left).
struct TScreenRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
};

struct TScreenPoint {
    int Left = 0;
    int Top = 0;
    friend bool operator==(const TScreenPoint&, const TScreenPoint&) = default;
};

// The screens as the window system knows them now: the work area of each (the
// screen less its task bars and panels) and which one is the primary.
struct TScreenLayout {
    std::vector<TScreenRect> WorkAreas;
    std::size_t Primary = 0;
};

// The outer (frame) position the window opens at, for a window whose outer
// size is width x height and whose title bar is the top titleBarHeight
// pixels of it (0 when it has no frame, or none is known yet: its top 8
// pixels then stand for the bar). Returns:
// - the stored position exactly, when enough of the title bar to take hold
//   of lies in one screen's work area: a piece at least 64 pixels wide (the
//   whole bar when the window is narrower) and 8 pixels high (the whole bar
//   when it is lower);
// - else, when a screen is near, the nearest position (least distance from
//   the stored one) at which the window is whole in a near screen's work
//   area, or, in a work area smaller than the window, starts at its top left
//   corner. A screen is near when the stored rectangle overlaps its work area
//   or is no further from it than the window's own width sideways and its own
//   height up or down: a window just off the edge comes back at that edge;
// - else centred in the primary screen's work area (at its top left corner
//   when the window is larger).
// With no screen at all the stored position is kept. Positions far outside
// the range of int (any stored integer) are handled without overflow.
TScreenPoint PlaceWindowOnScreen(TScreenPoint stored, int width, int height, int titleBarHeight,
                                 const TScreenLayout& screens);
