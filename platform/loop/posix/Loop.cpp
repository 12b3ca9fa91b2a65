// A thread's queue of messages and its epoll set; what wakes and drives them
// is the driver's (qtloop/ or ownloop/).
//
// The queue wakes the loop once per pass, not once per message: the post that
// finds it empty arms the wake, and everything posted until the queue is run
// rides on it. A run takes what was queued when it began: what its handlers
// post waits for the next pass, so that a handler that posts forever cannot
// keep input and timers waiting.
//
// The epoll set is edge-triggered. Every socket is added once with every event
// it can need (in, out, the peer's close) and its readiness is kept here, in
// user space: watching or not watching a direction is then a flag, never an
// epoll_ctl, and closing the descriptor takes it out of the set. A
// level-triggered set would report an idle socket's writability on every pass
// unless each change of interest were written to the kernel; edges need only
// that the owner remember what is ready until a read or write finds it used
// up (the back end does).
#include "Loop.h"

#include "Application.h"

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace {

// Events taken from the set in one pass; more wait for the next one. Nested
// waits (a handler that pumps) take theirs into a smaller buffer of their own.
constexpr int HarvestSize = 1024;
constexpr int NestedHarvestSize = 64;

thread_local std::unique_ptr<TLoop> ThreadLoop;

} // namespace

TLoop& TLoop::Current()
{
    if (!ThreadLoop)
        ThreadLoop.reset(new TLoop);
    return *ThreadLoop;
}

TLoop* TLoop::Existing()
{
    return ThreadLoop.get();
}

void TLoop::Post(const std::shared_ptr<TPort>& port, unsigned a, int b)
{
    {
        const std::lock_guard<std::mutex> guard(Lock);
        Queue.push_back({port, a, b});
        if (WakeArmed)
            return;
        WakeArmed = true;
    }
    Wake();
}

bool TLoop::RunQueued()
{
    if (BatchNext >= Batch.size()) {
        Batch.clear();
        BatchNext = 0;
        {
            const std::lock_guard<std::mutex> guard(Lock);
            Batch.swap(Queue);
            WakeArmed = false; // the next post arms a wake again
        }
        ++BatchSerial;
    }
    // A nested run may finish this batch and start the next one: this run then
    // ends, and leaves the new batch to the nested waits and later passes.
    const unsigned serial = BatchSerial;
    bool ran = false;
    while (serial == BatchSerial && BatchNext < Batch.size()) {
        // Taken out first: the handler may start a nested run, and the entry
        // keeps the port alive while its owner may be destroyed.
        const TEntry entry = std::move(Batch[BatchNext++]);
        ran = true;
        if (TTarget* target = entry.Port->Target)
            Application::Guarded([&] { target->Deliver(entry.A, entry.B); });
    }
    SettleWake();
    return ran;
}

bool TLoop::StartEpoll()
{
    Epoll = epoll_create1(EPOLL_CLOEXEC);
    if (Epoll < 0)
        return false;
    Harvest = std::make_unique<epoll_event[]>(HarvestSize);
    EpollStarted();
    return true;
}

uint64_t TLoop::Register(int fd, TWatcher* watcher)
{
    if (Epoll < 0 && !StartEpoll())
        return 0;
    uint32_t index;
    if (FreeSlots.empty()) {
        index = static_cast<uint32_t>(Slots.size());
        Slots.emplace_back();
    } else {
        index = FreeSlots.back();
        FreeSlots.pop_back();
    }
    TSlot& slot = Slots[index];
    const uint64_t id = (static_cast<uint64_t>(slot.Generation) << 32) | index;
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    interest.data.u64 = id;
    if (epoll_ctl(Epoll, EPOLL_CTL_ADD, fd, &interest) != 0) {
        const int err = errno;
        FreeSlots.push_back(index);
        errno = err;
        return 0;
    }
    slot.Watcher = watcher;
    return id;
}

void TLoop::Unregister(uint64_t id)
{
    if (!Registered(id))
        return;
    const uint32_t index = static_cast<uint32_t>(id);
    TSlot& slot = Slots[index];
    slot.Watcher = nullptr;
    if (++slot.Generation == 0)
        slot.Generation = 1; // an id is never 0
    FreeSlots.push_back(index);
}

bool TLoop::Registered(uint64_t id) const
{
    const uint32_t index = static_cast<uint32_t>(id);
    return index < Slots.size() && Slots[index].Generation == static_cast<uint32_t>(id >> 32) &&
           Slots[index].Watcher != nullptr;
}

int TLoop::HandleReady(int timeoutMs)
{
    epoll_event nested[NestedHarvestSize];
    epoll_event* events = EpollDepth == 0 ? Harvest.get() : nested;
    const int n = epoll_wait(Epoll, events, EpollDepth == 0 ? HarvestSize : NestedHarvestSize, timeoutMs);
    ++EpollDepth;
    for (int i = 0; i < n; ++i) {
        // A handler may have closed any socket of the batch, and another one
        // may have its descriptor now: the id tells.
        // Id 0 is no socket's: the driver's own wake, where it has one.
        const uint64_t id = events[i].data.u64;
        if (id == 0 || !Registered(id))
            continue;
        TWatcher* watcher = Slots[static_cast<uint32_t>(id)].Watcher;
        const uint32_t ready = events[i].events;
        Application::Guarded([&] { watcher->Ready(ready); });
    }
    --EpollDepth;
    return n > 0 ? n : 0;
}

void TLoop::EpollReady()
{
    HandleReady(0);
    // What the reports posted runs in this pass, rather than waking another.
    RunQueued();
}
