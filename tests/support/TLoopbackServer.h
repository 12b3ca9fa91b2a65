// Test-side helpers: a one-connection TCP server on a loopback address, run by
// its own thread with a script for the accepted connection, and blocking
// socket helpers for those scripts. One implementation per system
// (TLoopbackServer.cpp: POSIX; win/TLoopbackServer.cpp: WinSock), so that one
// socket test serves both builds. Every wait is bounded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// The accepted connection as the system names it: a descriptor, or WinSock's
// SOCKET.
#ifdef _WIN32
using TPeerSocket = std::uintptr_t;
#else
using TPeerSocket = int;
#endif

class TLoopbackServer {
public:
    using TScript = std::function<void(TPeerSocket peer)>;

    // address: "127.0.0.1" or "::1". Listening when the constructor returns.
    TLoopbackServer(const std::string& address, TScript script);
    ~TLoopbackServer(); // waits for the script to finish
    TLoopbackServer(const TLoopbackServer&) = delete;
    TLoopbackServer& operator=(const TLoopbackServer&) = delete;

    bool Listening() const { return IsListening; }
    std::string Port() const { return std::to_string(PortNumber); }
    bool Accepted() const { return DidAccept; }

private:
    TPeerSocket Listener{};
    bool IsListening = false;
    int PortNumber = 0;
    std::atomic<bool> DidAccept = false;
    std::thread Thread;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
std::string UnusedPort();

// True when this machine can listen on ::1.
bool HaveIpv6Loopback();

// Writes all bytes; false on error or time-out.
bool WriteAll(TPeerSocket peer, const std::string& data);

// One blocking read of up to size bytes: their count, or 0 or less at the
// end, on an error or after the time-out.
int ReceiveSome(TPeerSocket peer, char* buffer, size_t size);

// Reads until the peer closes (or an error or time-out ends it).
std::string ReadToEnd(TPeerSocket peer);

// Makes the script's close of the connection send a reset instead of an
// orderly close.
void ResetOnClose(TPeerSocket peer);
