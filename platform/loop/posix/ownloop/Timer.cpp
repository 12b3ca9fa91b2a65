// TTimer as an alarm of the thread's own loop (LoopDriver.h); WaitForEvents
// as one pass of it.
#include "Timer.h"

#include "LoopDriver.h"

struct TTimer::TImpl {
    explicit TImpl(THandler handler) : Handler(std::move(handler))
    {
        // The handler may destroy the timer's owner and with it this object:
        // it runs on a copy, and nothing of ours is touched after the call.
        Alarm.Fire = [this] { CallHandler(Handler); };
    }
    ~TImpl() { Driver.Disarm(Alarm); }
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    THandler Handler;
    TLoop::TDriver& Driver = TLoop::Current().Driver();
    TLoop::TDriver::TAlarm Alarm;
};

TTimer::TTimer(THandler onTimer) : Impl(std::make_unique<TImpl>(std::move(onTimer))) {}

TTimer::~TTimer() = default;

void TTimer::Start(int milliseconds)
{
    Impl->Driver.Arm(Impl->Alarm, milliseconds);
}

void TTimer::Stop()
{
    Impl->Driver.Disarm(Impl->Alarm);
}

bool TTimer::Active() const
{
    return Impl->Alarm.Armed;
}

void WaitForEvents(int limitMs)
{
    TLoop::Current().Driver().Pass(limitMs > 0 ? limitMs : 0);
}
