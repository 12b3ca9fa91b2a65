// One queue per thread, behind a message-only window of its own that receives
// the wake-up. Receivers are found through a table of slots, by index and
// generation: a slot freed by a receiver that is gone gets a new generation,
// so its messages still queued match nothing and are dropped, at the cost of
// one comparison, however many receivers there are.
#include "PostQueue.h"

#include "HiddenWindow.h"

#include <deque>
#include <mutex>
#include <vector>

class TPostQueue {
public:
    static std::shared_ptr<TPostQueue> ForThisThread()
    {
        thread_local std::shared_ptr<TPostQueue> queue = std::make_shared<TPostQueue>();
        return queue;
    }

    TPostQueue()
        : Thread(GetCurrentThreadId()),
          Window([this](UINT message, WPARAM, LPARAM) {
              if (message == WakeMessage)
                  Woken();
              else if (message == WM_TIMER) {
                  KillTimer(Window.Handle(), WakeTimer);
                  Woken();
              }
          })
    {
    }

    uint64_t Register(TPostReceiver* receiver)
    {
        uint32_t index;
        if (FreeSlots.empty()) {
            index = static_cast<uint32_t>(Slots.size());
            Slots.push_back({});
        } else {
            index = FreeSlots.back();
            FreeSlots.pop_back();
        }
        Slots[index].Receiver = receiver;
        return static_cast<uint64_t>(Slots[index].Generation) << 32 | index;
    }

    void Unregister(uint64_t id)
    {
        TSlot& slot = Slots[static_cast<uint32_t>(id)];
        slot.Receiver = nullptr;
        ++slot.Generation;
        FreeSlots.push_back(static_cast<uint32_t>(id));
    }

    // Any thread.
    void Push(uint64_t receiver, UINT message, WPARAM wParam, LPARAM lParam)
    {
        std::lock_guard<std::mutex> guard(Lock);
        Entries.push_back({receiver, message, wParam, lParam});
        if (WakePending)
            return;
        WakePending = true;
        if (PostMessageW(Window.Handle(), WakeMessage, 0, 0))
            return;
        // The system queue is full (the socket reports count against the same
        // quota). A timer takes no room in it: on our own thread, it wakes us
        // instead. Another thread cannot set one for us; the next post tries
        // again.
        if (GetCurrentThreadId() != Thread || !SetTimer(Window.Handle(), WakeTimer, USER_TIMER_MINIMUM, nullptr))
            WakePending = false;
    }

private:
    static constexpr UINT WakeMessage = WM_USER;
    static constexpr UINT_PTR WakeTimer = 1;

    struct TEntry {
        uint64_t Receiver;
        UINT Message;
        WPARAM WParam;
        LPARAM LParam;
    };
    struct TSlot {
        TPostReceiver* Receiver = nullptr;
        uint32_t Generation = 1;
    };

    // Delivers what was queued when the wake-up came and no more: what the
    // handlers post now comes with the next wake-up, after the input and the
    // painting that wait behind it. Entries are taken one at a time from the
    // front, so that a handler that pumps (a nested wait) goes on with the
    // same queue in the same order.
    void Woken()
    {
        uint64_t end;
        {
            std::lock_guard<std::mutex> guard(Lock);
            WakePending = false;
            end = Taken + Entries.size();
        }
        for (;;) {
            TEntry entry;
            {
                std::lock_guard<std::mutex> guard(Lock);
                if (Entries.empty() || Taken >= end)
                    return;
                entry = Entries.front();
                Entries.pop_front();
                ++Taken;
            }
            Deliver(entry);
        }
    }

    void Deliver(const TEntry& entry)
    {
        const uint32_t index = static_cast<uint32_t>(entry.Receiver);
        if (index >= Slots.size())
            return;
        const TSlot& slot = Slots[index];
        if (!slot.Receiver || slot.Generation != static_cast<uint32_t>(entry.Receiver >> 32))
            return; // its receiver is gone, or dropped what it had queued
        // The handler may destroy the receiver: it runs on a copy.
        const TPostReceiver::THandler handler = slot.Receiver->Handler;
        if (handler)
            handler(entry.Message, entry.WParam, entry.LParam);
    }

    const DWORD Thread;
    THiddenWindow Window;
    // The receivers, touched only on the queue's thread.
    std::vector<TSlot> Slots;
    std::vector<uint32_t> FreeSlots;
    // What any thread may touch.
    std::mutex Lock;
    std::deque<TEntry> Entries;
    uint64_t Taken = 0;       // entries taken from the front since the start
    bool WakePending = false; // a wake-up is on its way, or a timer stands for it
};

TPostReceiver::TPostReceiver(THandler handler) : Queue(TPostQueue::ForThisThread()), Handler(std::move(handler))
{
    Id = Queue->Register(this);
}

TPostReceiver::~TPostReceiver() { Queue->Unregister(Id); }

void TPostReceiver::Post(UINT message, WPARAM wParam, LPARAM lParam) { Queue->Push(Id, message, wParam, lParam); }

void TPostReceiver::DropQueued()
{
    Queue->Unregister(Id);
    Id = Queue->Register(this);
}
