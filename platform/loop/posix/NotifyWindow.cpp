// Private messages through the thread's queue (Loop.h): a post is a push and,
// at most once per pass of the loop, a wake; the window's port dies with it,
// which drops the messages still queued.
#include "NotifyWindow.h"

#include "Loop.h"

struct TNotifyWindow::TImpl final : TLoop::TTarget {
    explicit TImpl(THandler handler) : Handler(std::move(handler)) {}
    ~TImpl() { Port->Target = nullptr; }
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    void Deliver(unsigned message, int) override
    {
        // The handler may destroy or replace the window's owner, and this
        // object with it: it runs on a copy, and nothing of ours is touched
        // after.
        const THandler handler = Handler;
        if (handler)
            handler(message);
    }

    THandler Handler;
    TLoop& Loop = TLoop::Current();
    const std::shared_ptr<TLoop::TPort> Port = std::make_shared<TLoop::TPort>(this);
};

TNotifyWindow::TNotifyWindow(THandler handler) : Impl(std::make_unique<TImpl>(std::move(handler))) {}

TNotifyWindow::~TNotifyWindow() = default;

void TNotifyWindow::Post(unsigned message)
{
    Impl->Loop.Post(Impl->Port, message, 0);
}
