// A message-only window (parent HWND_MESSAGE): never shown, never sent
// broadcasts, but a target for posted messages, timers and socket
// notifications on the thread that created it. Its handler gets every private
// message (WM_USER and above) and WM_TIMER; it must not let an exception
// escape, since the call comes through the system's dispatcher.
#pragma once

#include <windows.h>

#include <functional>

class THiddenWindow {
public:
    using THandler = std::function<void(UINT message, WPARAM wParam, LPARAM lParam)>;

    explicit THiddenWindow(THandler handler);
    ~THiddenWindow(); // messages still queued for the window are dropped
    THiddenWindow(const THiddenWindow&) = delete;
    THiddenWindow& operator=(const THiddenWindow&) = delete;

    HWND Handle() const { return Window; }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    THandler Handler;
    HWND Window = nullptr;
};
