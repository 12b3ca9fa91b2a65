// The platform layer's share of a thread's event loop on POSIX systems: one
// queue of posted messages and one epoll set for every socket of the thread,
// both brought into the loop that drives the thread by a single source each,
// so that a pass of the loop costs what is ready, not what is open.
//
// What drives it is the driver's part: Qt's event loop (qtloop/, for the
// programs with a user interface), or a loop of our own that waits on the
// epoll set itself (ownloop/, for tavelk-get, which then loads no Qt). A
// library is built with one of them.
//
// Messages go to ports. A port belongs to one owner (a notify window, a
// socket's back end) and dies with it: what is still queued for a dead port
// is dropped when its turn comes. Sockets are registered under an id that
// changes with every registration, so that a report meant for a socket that
// has since been closed never reaches whatever took its descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/epoll.h>
#include <thread>
#include <vector>

class TLoop final {
public:
    // What receives a port's messages; called on the loop's thread only.
    class TTarget {
    public:
        virtual void Deliver(unsigned a, int b) = 0;

    protected:
        ~TTarget() = default;
    };

    struct TPort {
        explicit TPort(TTarget* target) : Target(target) {}
        TTarget* Target; // null once the owner has gone; touched on the loop's thread only
    };

    // What one registered socket is told of its readiness, from the loop.
    class TWatcher {
    public:
        virtual void Ready(uint32_t events) = 0;

    protected:
        ~TWatcher() = default;
    };

    // The loop of the calling thread, made at its first use.
    static TLoop& Current();
    // The calling thread's loop when it has one, else null.
    static TLoop* Existing();

    ~TLoop();

    // Safe from any thread while the port's owner lives. The message runs on
    // the loop's thread in a later pass, after everything posted before it.
    void Post(const std::shared_ptr<TPort>& port, unsigned a, int b);

    // Runs the messages that were queued when the call began (or the rest of
    // a run that a nested wait interrupted); true when it ran any.
    bool RunQueued();

    // Adds a socket to the epoll set. Returns its id (never 0), or 0 with
    // errno set. Unregister forgets it: reports still on their way are dropped.
    uint64_t Register(int fd, TWatcher* watcher);
    void Unregister(uint64_t id);
    // Whether the id is still registered (its socket not closed meanwhile).
    bool Registered(uint64_t id) const;

    // What drives the loop; defined by the driver's own files.
    struct TDriver;
    TDriver& Driver() { return *DriverPart; }

private:
    TLoop();

    struct TEntry {
        std::shared_ptr<TPort> Port;
        unsigned A;
        int B;
    };
    struct TSlot {
        TWatcher* Watcher = nullptr;
        uint32_t Generation = 1;
    };

    // The driver's share: a wake after a post that found nothing armed, and
    // the settling of wakes after a run of the queue.
    void Wake();
    void SettleWake();
    // The epoll set, made at the first need; the driver then watches it.
    bool StartEpoll();
    void EpollStarted();
    // Takes the set's reports, waiting up to timeoutMs (0: none, -1: no
    // limit), and hands them to their sockets; returns how many it took.
    int HandleReady(int timeoutMs);
    // The set is readable: its reports, then the queue.
    void EpollReady();

    // The queue, shared with posting threads.
    const std::thread::id Owner = std::this_thread::get_id();
    mutable std::mutex Lock;
    std::vector<TEntry> Queue;
    bool WakeArmed = false; // a pass that will run the queue is on its way
    // The run in progress, on the loop's thread: entries before BatchNext are
    // done. A nested wait goes on with it, so that the order holds.
    std::vector<TEntry> Batch;
    size_t BatchNext = 0;
    unsigned BatchSerial = 0;

    // The sockets.
    int Epoll = -1;
    std::vector<TSlot> Slots;
    std::vector<uint32_t> FreeSlots;
    std::unique_ptr<epoll_event[]> Harvest;
    int EpollDepth = 0;

    std::unique_ptr<TDriver> DriverPart;
};
