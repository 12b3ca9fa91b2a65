// A loop of our own for the thread's queue and epoll set (Loop.h): a pass
// waits on the epoll set itself, then fires the timers that are due and runs
// the queue. A program built on it (tavelk-get) loads no toolkit. Another
// thread wakes it through an eventfd in the set; on the loop's own thread a
// post needs no wake, since a pass looks at the queue before it waits.
#pragma once

#include "posix/Loop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

struct TLoop::TDriver {
    using TClock = std::chrono::steady_clock;

    // One timer of the thread, armed or not; its owner keeps it.
    struct TAlarm {
        std::function<void()> Fire;
        bool Armed = false;
        uint64_t Serial = 0; // when it was armed, in arming order
        std::multimap<TClock::time_point, TAlarm*>::iterator Where;
    };

    explicit TDriver(TLoop& loop);
    ~TDriver();
    TDriver(const TDriver&) = delete;
    TDriver& operator=(const TDriver&) = delete;

    // Arms (or re-arms) the alarm to fire milliseconds from now, at the first
    // pass after that; Disarm forgets it.
    void Arm(TAlarm& alarm, int milliseconds);
    void Disarm(TAlarm& alarm);

    // One pass: waits until a socket is ready, a timer is due, a message is
    // queued or another thread wakes the loop, but at most limitMs (-1: no
    // limit; 0: no wait), then handles what it found. True when it found
    // anything to do.
    bool Pass(int limitMs);

    // Ends a wait of the loop's thread; safe from any thread.
    void WakeUp();

    TLoop& Loop;
    int WakeFd = -1;
    std::multimap<TClock::time_point, TAlarm*> Alarms;
    uint64_t NextSerial = 1;

private:
    int WaitLimit(int limitMs);
    bool FireDue();
};
