// TTimer on one system timer per thread: the thread's timers wait in a list
// of ours ordered by the time they are due, and a message-only window of the
// thread's own has a system timer (SetTimer) for the first of them. A window
// and a system timer per TTimer would cost a window handle each (the process
// has a bounded number) and a round trip to the window manager at every start.
// WaitForEvents on MsgWaitForMultipleObjectsEx, which wakes for any message of
// the thread, WM_TIMER included.
#include "Timer.h"

#include "Application.h"
#include "HiddenWindow.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace {

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

struct TTimer::TImpl {
    explicit TImpl(THandler handler);
    ~TImpl();

    class TThreadTimers;

    THandler Handler;
    std::shared_ptr<TThreadTimers> Timers;
    // While armed: the place in the thread's list.
    bool Armed = false;
    std::pair<int64_t, uint64_t> Key; // due time, then the order of starting
};

class TTimer::TImpl::TThreadTimers {
public:
    static std::shared_ptr<TThreadTimers> ForThisThread()
    {
        thread_local std::shared_ptr<TThreadTimers> timers = std::make_shared<TThreadTimers>();
        return timers;
    }

    TThreadTimers()
        : Window([this](UINT message, WPARAM, LPARAM) {
              if (message == WM_TIMER)
                  Fire();
          })
    {
    }

    void Arm(TImpl* timer, int milliseconds)
    {
        Disarm(timer);
        // As the system does for its own timers: at least USER_TIMER_MINIMUM,
        // which also keeps a handler that starts its timer again from firing
        // it twice in one round.
        const int64_t due = NowMs() + std::max<int64_t>(milliseconds, USER_TIMER_MINIMUM);
        timer->Key = {due, ++Started};
        timer->Armed = true;
        Waiting.emplace(timer->Key, timer);
        if (!SystemTimerSet || due < SystemTimerDue)
            SetSystemTimer(due);
    }

    // A system timer set for it stays: it finds nothing due and is set again
    // for what is first then.
    void Disarm(TImpl* timer)
    {
        if (!timer->Armed)
            return;
        Waiting.erase(timer->Key);
        timer->Armed = false;
    }

private:
    static constexpr UINT_PTR SystemTimer = 1;

    void SetSystemTimer(int64_t due)
    {
        const int64_t wait = std::max<int64_t>(due - NowMs(), 0);
        SystemTimerSet = SetTimer(Window.Handle(), SystemTimer, static_cast<UINT>(std::min<int64_t>(wait, INT_MAX)),
                                  nullptr) != 0;
        SystemTimerDue = due;
    }

    // Fires every timer that is due, first due first. A handler may start,
    // stop or destroy any timer, its own too, and may pump: the list is read
    // afresh at every step.
    void Fire()
    {
        KillTimer(Window.Handle(), SystemTimer);
        SystemTimerSet = false;
        const int64_t now = NowMs();
        while (!Waiting.empty() && Waiting.begin()->first.first <= now) {
            TImpl* timer = Waiting.begin()->second;
            Waiting.erase(Waiting.begin());
            timer->Armed = false;
            // The handler may destroy the timer: it runs on a copy.
            CallHandler(timer->Handler);
        }
        if (!Waiting.empty() && (!SystemTimerSet || Waiting.begin()->first.first < SystemTimerDue))
            SetSystemTimer(Waiting.begin()->first.first);
    }

    static void CallHandler(THandler handler) { TTimer::CallHandler(std::move(handler)); }

    THiddenWindow Window;
    std::map<std::pair<int64_t, uint64_t>, TImpl*> Waiting;
    uint64_t Started = 0;
    bool SystemTimerSet = false;
    int64_t SystemTimerDue = 0;
};

TTimer::TImpl::TImpl(THandler handler) : Handler(std::move(handler)), Timers(TThreadTimers::ForThisThread()) {}

TTimer::TImpl::~TImpl() { Timers->Disarm(this); }

TTimer::TTimer(THandler onTimer) : Impl(std::make_unique<TImpl>(std::move(onTimer))) {}

TTimer::~TTimer() = default;

void TTimer::Start(int milliseconds) { Impl->Timers->Arm(Impl.get(), milliseconds); }

void TTimer::Stop() { Impl->Timers->Disarm(Impl.get()); }

bool TTimer::Active() const { return Impl->Armed; }

void WaitForEvents(int limitMs)
{
    // MWMO_INPUTAVAILABLE: messages that are already waiting count too, not
    // only those that arrive from now on.
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(limitMs > 0 ? limitMs : 0), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    Application::ProcessMessages();
}
