// TTimer on SetTimer of a hidden window of its own (WM_TIMER, a single shot
// made by killing the timer as it fires); WaitForEvents on
// MsgWaitForMultipleObjectsEx, which wakes for any message of the thread.
#include "Timer.h"

#include "Application.h"
#include "HiddenWindow.h"

#include <memory>

struct TTimer::TImpl {
    static constexpr UINT_PTR TimerId = 1;

    explicit TImpl(THandler handler) : Handler(std::move(handler))
    {
        Window = std::make_unique<THiddenWindow>([this](UINT message, WPARAM, LPARAM) {
            if (message == WM_TIMER)
                Fire();
        });
    }

    void Fire()
    {
        KillTimer(Window->Handle(), TimerId);
        if (!Armed)
            return; // a WM_TIMER already queued when Stop came
        Armed = false;
        // The handler may destroy the timer's owner and with it this object:
        // nothing of ours is touched after the call.
        CallHandler(Handler);
    }

    THandler Handler;
    std::unique_ptr<THiddenWindow> Window;
    bool Armed = false;
};

TTimer::TTimer(THandler onTimer) : Impl(std::make_unique<TImpl>(std::move(onTimer))) {}

TTimer::~TTimer() = default;

void TTimer::Start(int milliseconds)
{
    // SetTimer with the same id re-arms it; the system raises a time below
    // USER_TIMER_MINIMUM (10 ms) to that minimum.
    Impl->Armed = true;
    SetTimer(Impl->Window->Handle(), TImpl::TimerId, static_cast<UINT>(milliseconds < 0 ? 0 : milliseconds), nullptr);
}

void TTimer::Stop()
{
    Impl->Armed = false;
    KillTimer(Impl->Window->Handle(), TImpl::TimerId);
}

bool TTimer::Active() const
{
    return Impl->Armed;
}

void WaitForEvents(int limitMs)
{
    // MWMO_INPUTAVAILABLE: messages that are already waiting count too, not
    // only those that arrive from now on.
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(limitMs > 0 ? limitMs : 0), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    Application::ProcessMessages();
}
