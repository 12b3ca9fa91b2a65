// The loop of our own (LoopDriver.h): the wait is the epoll set's, bounded by
// the nearest timer; the queue's wake from another thread is an eventfd in
// the set, under id 0, which no socket ever has.
#include "LoopDriver.h"

#include "Exception.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {
[[noreturn]] void RaiseLastSystemError(const char* what)
{
    throw Exception(std::string(what) + ": " + std::strerror(errno));
}
} // namespace

TLoop::TDriver::TDriver(TLoop& loop) : Loop(loop)
{
    WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (WakeFd < 0)
        RaiseLastSystemError("Can't make the event loop's wake-up");
}

TLoop::TDriver::~TDriver()
{
    ::close(WakeFd);
}

TLoop::TLoop() : DriverPart(std::make_unique<TDriver>(*this)) {}

TLoop::~TLoop()
{
    DriverPart.reset();
    if (Epoll >= 0)
        ::close(Epoll);
}

void TLoop::Wake()
{
    // The loop's own thread looks at the queue before every wait.
    if (std::this_thread::get_id() != Owner)
        DriverPart->WakeUp();
}

void TLoop::SettleWake()
{
    // Nothing to settle: each pass looks at the queue and the batch anew.
}

void TLoop::EpollStarted()
{
    // Edge-triggered: every write reports once, and nothing needs reading
    // back to keep the set quiet.
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLET;
    interest.data.u64 = 0;
    if (::epoll_ctl(Epoll, EPOLL_CTL_ADD, DriverPart->WakeFd, &interest) != 0)
        RaiseLastSystemError("Can't watch the event loop's wake-up");
}

void TLoop::TDriver::WakeUp()
{
    const uint64_t one = 1;
    // A full counter (never, in practice) wakes the loop just as well.
    [[maybe_unused]] const ssize_t written = ::write(WakeFd, &one, sizeof one);
}

void TLoop::TDriver::Arm(TAlarm& alarm, int milliseconds)
{
    Disarm(alarm);
    const auto due = TClock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
    alarm.Where = Alarms.emplace(due, &alarm);
    alarm.Serial = NextSerial++;
    alarm.Armed = true;
}

void TLoop::TDriver::Disarm(TAlarm& alarm)
{
    if (!alarm.Armed)
        return;
    Alarms.erase(alarm.Where);
    alarm.Armed = false;
}

// How long the coming wait may last: not at all while messages wait, else up
// to the nearest timer, rounded up so that it is due when the wait ends.
int TLoop::TDriver::WaitLimit(int limitMs)
{
    {
        const std::lock_guard<std::mutex> guard(Loop.Lock);
        if (!Loop.Queue.empty())
            return 0;
    }
    if (Loop.BatchNext < Loop.Batch.size())
        return 0;
    if (Alarms.empty())
        return limitMs;
    const auto left = Alarms.begin()->first - TClock::now();
    if (left <= TClock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int untilDue = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    return limitMs < 0 ? untilDue : std::min(limitMs, untilDue);
}

// Fires the timers that are due, each once: one armed again by a handler
// (even for no time at all) waits for the next pass, as one armed during the
// pass does.
bool TLoop::TDriver::FireDue()
{
    const auto now = TClock::now();
    const uint64_t round = NextSerial;
    bool fired = false;
    while (!Alarms.empty()) {
        const auto first = Alarms.begin();
        TAlarm* alarm = first->second;
        if (first->first > now || alarm->Serial >= round)
            break;
        Alarms.erase(first);
        alarm->Armed = false;
        fired = true;
        // The handler may destroy the alarm's owner: nothing of it is
        // touched after the call.
        const std::function<void()> fire = alarm->Fire;
        if (fire)
            fire();
    }
    return fired;
}

bool TLoop::TDriver::Pass(int limitMs)
{
    if (Loop.Epoll < 0 && !Loop.StartEpoll())
        RaiseLastSystemError("Can't make the event loop's epoll set");
    const int ready = Loop.HandleReady(WaitLimit(limitMs));
    const bool fired = FireDue();
    const bool ran = Loop.RunQueued();
    return ready > 0 || fired || ran;
}
