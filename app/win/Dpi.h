// The window's pixels at the DPI of the screen it stands on. The layout is
// designed at 96 DPI (100%); at 144 (150%) or 192 (200%) every length is
// that much longer, so that the window keeps its proportions and its text
// its size to the eye. The functions that tell a window's DPI came with
// Windows 10; on older systems they are not called (the system's DPI, one
// for every screen, stands in).
#pragma once

#include <windows.h>

namespace WinDpi {

// The DPI the layout is designed at.
constexpr UINT Designed = USER_DEFAULT_SCREEN_DPI;

// The DPI of the screen the window stands on (GetDpiForWindow), else the
// system's.
UINT OfWindow(HWND window);

// A designed length at a DPI, rounded to the nearest pixel.
inline int Scale(int designed, UINT dpi)
{
    return MulDiv(designed, static_cast<int>(dpi), static_cast<int>(Designed));
}

// A system metric at the DPI (GetSystemMetricsForDpi), else the system's.
int SystemMetric(int index, UINT dpi);

// The work area (the screen less its task bars) of the screen that holds the
// most of the window, or the one nearest to it.
RECT WorkAreaOf(HWND window);

} // namespace WinDpi
