// One window class for every hidden window of the process; each window
// finds its object through its user data.
#include "HiddenWindow.h"

#include "Exception.h"

namespace {

const wchar_t ClassName[] = L"TavelkHiddenWindow";

void RegisterClassOnce()
{
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW; // replaced per window once the object is bound
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = ClassName;
        return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    (void)registered;
}

} // namespace

THiddenWindow::THiddenWindow(THandler handler) : Handler(std::move(handler))
{
    RegisterClassOnce();
    Window = CreateWindowExW(0, ClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                             nullptr);
    if (!Window)
        throw Exception("Cannot create a hidden window (error " + std::to_string(GetLastError()) + ")");
    SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(Window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&THiddenWindow::WindowProc));
}

THiddenWindow::~THiddenWindow()
{
    SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
    DestroyWindow(Window);
}

LRESULT CALLBACK THiddenWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<THiddenWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && (message >= WM_USER || message == WM_TIMER)) {
        // The handler may destroy this object: nothing of it is touched afterwards.
        const THandler handler = self->Handler;
        if (handler)
            handler(message, wParam, lParam);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
