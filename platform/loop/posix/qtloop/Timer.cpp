// TTimer on a single-shot QTimer; WaitForEvents on the dispatcher's own wait.
#include "Timer.h"

#include <QAbstractEventDispatcher>
#include <QTimer>

#include <chrono>
#include <thread>

struct TTimer::TImpl {
    explicit TImpl(THandler handler) : Handler(std::move(handler))
    {
        Timer.setSingleShot(true);
        Timer.setTimerType(Qt::CoarseTimer);
        QObject::connect(&Timer, &QTimer::timeout, [this] { Fire(); });
    }

    void Fire()
    {
        // The handler may destroy the timer's owner and with it this object:
        // nothing of ours is touched after the call.
        CallHandler(Handler);
    }

    THandler Handler;
    QTimer Timer;
};

TTimer::TTimer(THandler onTimer) : Impl(std::make_unique<TImpl>(std::move(onTimer))) {}

TTimer::~TTimer() = default;

void TTimer::Start(int milliseconds)
{
    Impl->Timer.start(milliseconds < 0 ? 0 : milliseconds);
}

void TTimer::Stop()
{
    Impl->Timer.stop();
}

bool TTimer::Active() const
{
    return Impl->Timer.isActive();
}

void WaitForEvents(int limitMs)
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) {
        // No loop on this thread: nothing can arrive, so just let the time pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(limitMs > 0 ? limitMs : 0));
        return;
    }
    // The guard is itself an event that ends the wait when nothing else does.
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(limitMs > 0 ? limitMs : 0);
    dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
}
