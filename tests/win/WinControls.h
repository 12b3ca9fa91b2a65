// What the window tests read off a control: its text, its class and where it
// stands in its parent.
#pragma once

#include "win/WinText.h"

#include <windows.h>

#include <string>

inline std::wstring WideTextOf(HWND window)
{
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

inline std::string TextOf(HWND window)
{
    return Utf8FromWide(WideTextOf(window));
}

inline std::string ClassOf(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return Utf8FromWide(name);
}

// A control's rectangle in its parent's client area (left, top, right, bottom).
inline RECT RectInParent(HWND control)
{
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(HWND_DESKTOP, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
    return r;
}
