// Test-side helpers: a one-connection TCP server on a loopback address, run by
// its own thread with a script for the accepted connection, and blocking
// socket helpers for those scripts. Every wait is bounded (5 s).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class TLoopbackServer {
public:
    using TScript = std::function<void(int fd)>;

    // address: "127.0.0.1" or "::1". Listening when the constructor returns.
    TLoopbackServer(const std::string& address, TScript script);
    ~TLoopbackServer(); // waits for the script to finish
    TLoopbackServer(const TLoopbackServer&) = delete;
    TLoopbackServer& operator=(const TLoopbackServer&) = delete;

    bool Listening() const { return ListenFd >= 0; }
    std::string Port() const { return std::to_string(PortNumber); }
    bool Accepted() const { return DidAccept; }

private:
    int ListenFd = -1;
    int PortNumber = 0;
    std::atomic<bool> DidAccept = false;
    std::thread Thread;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
std::string UnusedPort();

// True when this machine can listen on ::1.
bool HaveIpv6Loopback();

// Writes all bytes; false on error or time-out.
bool WriteAll(int fd, const std::string& data);

// Reads until the peer closes (or an error or time-out ends it).
std::string ReadToEnd(int fd);

// Makes the script's close of fd send a reset instead of an orderly close.
void ResetOnClose(int fd);
