// Each function is looked up in user32 once: a program that imported them
// would not start on Windows 7 and 8.
#include "Dpi.h"

namespace {

template <class Function>
Function UserFunction(const char* name)
{
    // A name that user32 lacks gives null, which survives both casts, so callers test the pointer
    // before calling it.
    return reinterpret_cast<Function>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

using TGetDpiForWindow = UINT(WINAPI*)(HWND);
using TGetSystemMetricsForDpi = int(WINAPI*)(int, UINT);

UINT SystemDpi()
{
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen)
        ReleaseDC(nullptr, screen);
    // Without a screen DC the value is 0 and the designed 96 stands in, so lengths are not scaled
    // to nothing.
    return dpi > 0 ? static_cast<UINT>(dpi) : WinDpi::Designed;
}

} // namespace

UINT WinDpi::OfWindow(HWND window)
{
    static const auto getDpiForWindow = UserFunction<TGetDpiForWindow>("GetDpiForWindow");
    // GetDpiForWindow gives 0 for an invalid handle, which also falls through to the system's DPI.
    if (getDpiForWindow && window)
        if (const UINT dpi = getDpiForWindow(window))
            return dpi;
    return SystemDpi();
}

int WinDpi::SystemMetric(int index, UINT dpi)
{
    static const auto metric = UserFunction<TGetSystemMetricsForDpi>("GetSystemMetricsForDpi");
    // The fallback ignores dpi and returns the size unscaled.
    return metric ? metric(index, dpi) : GetSystemMetrics(index);
}

RECT WinDpi::WorkAreaOf(HWND window)
{
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info))
        return info.rcWork;
    // These bounds remain if the second query fails too, so callers still get a rectangle with an
    // area.
    RECT work{0, 0, 800, 600};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    return work;
}
