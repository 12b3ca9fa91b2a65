// The listening end of a loopback server that serves on a thread of its own:
// a non-blocking listening socket, and an eventfd that the thread's polls
// watch beside it, so that Stop() interrupts whatever the thread waits for.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

class TLoopbackListener {
public:
    // Listens on 127.0.0.1 (or ::1) on a port of the system's choosing;
    // std::system_error when it cannot.
    TLoopbackListener(bool ipv6, int backlog);
    ~TLoopbackListener();
    TLoopbackListener(const TLoopbackListener&) = delete;
    TLoopbackListener& operator=(const TLoopbackListener&) = delete;

    // Runs serve on the thread; it should return soon after WakeFd() polls
    // readable.
    void Start(std::function<void()> serve);
    // Wakes the thread, waits for it to end and closes both descriptors, so
    // that a later connect is refused. False when it was stopped already.
    bool Stop();

    int Fd() const { return FFd; }
    int WakeFd() const { return FWakeFd; }
    std::uint16_t Port() const { return FPort; }

private:
    int FFd = -1;
    int FWakeFd = -1;
    std::uint16_t FPort = 0;
    std::thread FThread;
};
