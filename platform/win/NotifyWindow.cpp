// Private messages posted to a message-only window of the object's own, and
// DestroyWindow drops what is still queued. Numbers of the private range
// (WM_USER up to WM_APP, where the HTTP client's 1025..1027 lie) go to the
// system as they are; any other number would collide with the system's own
// messages, so it travels as WM_APP with the number beside it.
#include "NotifyWindow.h"

#include "Application.h"
#include "HiddenWindow.h"

#include <memory>

struct TNotifyWindow::TImpl {
    explicit TImpl(THandler handler) : Handler(std::move(handler)) {}

    void Deliver(unsigned message)
    {
        // The handler may destroy its owner and with it this object.
        const THandler handler = Handler;
        if (handler)
            Application::Guarded([&] { handler(message); });
    }

    THandler Handler;
    std::unique_ptr<THiddenWindow> Window;
};

TNotifyWindow::TNotifyWindow(THandler handler) : Impl(std::make_unique<TImpl>(std::move(handler)))
{
    TImpl* impl = Impl.get();
    Impl->Window = std::make_unique<THiddenWindow>([impl](UINT message, WPARAM wParam, LPARAM) {
        if (message == WM_APP)
            impl->Deliver(static_cast<unsigned>(wParam));
        else if (message >= WM_USER && message < WM_APP)
            impl->Deliver(message);
    });
}

TNotifyWindow::~TNotifyWindow() = default;

void TNotifyWindow::Post(unsigned message)
{
    if (message >= WM_USER && message < WM_APP)
        PostMessageW(Impl->Window->Handle(), message, 0, 0);
    else
        PostMessageW(Impl->Window->Handle(), WM_APP, message, 0);
}
