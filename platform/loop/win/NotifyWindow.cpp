// Private messages through the thread's queue of ours (PostQueue.h), which
// wakes the loop with one posted message however many wait and drops those of
// an object that is gone. No window of its own: a window per component would
// cost a window handle each (the process has a bounded number) and a round
// trip to the window manager at every creation.
#include "NotifyWindow.h"

#include "Application.h"
#include "PostQueue.h"

struct TNotifyWindow::TImpl {
    explicit TImpl(THandler handler)
        : Handler(std::move(handler)), Receiver([this](UINT message, WPARAM, LPARAM) { Deliver(message); })
    {
    }

    void Deliver(unsigned message)
    {
        // The handler may destroy its owner and with it this object.
        const THandler handler = Handler;
        if (handler)
            Application::Guarded([&] { handler(message); });
    }

    THandler Handler;
    TPostReceiver Receiver;
};

TNotifyWindow::TNotifyWindow(THandler handler) : Impl(std::make_unique<TImpl>(std::move(handler))) {}

TNotifyWindow::~TNotifyWindow() = default;

void TNotifyWindow::Post(unsigned message) { Impl->Receiver.Post(message); }
