// The private messages of one thread: a queue of ours behind a single posted
// wake-up message, instead of one system message each. A thread's system queue
// holds a bounded number of posted messages (10,000 by default), and
// PostMessage fails past that; with thousands of components in flight on one
// thread, one message each would come near it, and a lost private message
// leaves a request hanging. Here any number may wait.
//
// - Messages are delivered in posting order, across all receivers of the
//   thread, from the thread's own loop (any dispatcher of its system queue).
// - A wake-up is posted only when none is on its way; a drain delivers what
//   was queued when it began, so what its handlers post waits for the next
//   pass of the loop, behind input and painting.
// - Messages of a receiver that is gone are dropped, also when an earlier
//   handler of the same drain destroyed it; a nested drain (a handler that
//   pumps) goes on from where the outer one is, so order holds there too.
// - Post may be called from any thread while the receiver lives; the handler
//   runs on the thread that created the receiver.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>

class TPostQueue;

class TPostReceiver {
public:
    using THandler = std::function<void(UINT message, WPARAM wParam, LPARAM lParam)>;

    // Receives on the calling thread. The handler must not let an exception
    // escape; it may destroy this object.
    explicit TPostReceiver(THandler handler);
    ~TPostReceiver();
    TPostReceiver(const TPostReceiver&) = delete;
    TPostReceiver& operator=(const TPostReceiver&) = delete;

    void Post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Messages posted until now are never delivered; later ones are. Only on
    // the receiver's own thread.
    void DropQueued();

private:
    friend class TPostQueue;
    std::shared_ptr<TPostQueue> Queue;
    uint64_t Id = 0;
    THandler Handler;
};
