// Test-side helpers of the Windows socket tests: a one-connection TCP server
// on a loopback address, run by its own thread with a script for the accepted
// connection (blocking WinSock calls), running the message loop until
// something holds, and recording the socket's events. Every wait is bounded.
#pragma once

#include "TWSocket.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class TWinLoopbackServer {
public:
    using TScript = std::function<void(SOCKET s)>;

    // address: "127.0.0.1" or "::1". Listening when the constructor returns.
    TWinLoopbackServer(const std::string& address, TScript script);
    ~TWinLoopbackServer(); // waits for the script to finish
    TWinLoopbackServer(const TWinLoopbackServer&) = delete;
    TWinLoopbackServer& operator=(const TWinLoopbackServer&) = delete;

    bool Listening() const { return Listener != INVALID_SOCKET; }
    std::string Port() const { return std::to_string(PortNumber); }
    bool Accepted() const { return DidAccept; }

private:
    SOCKET Listener = INVALID_SOCKET;
    int PortNumber = 0;
    std::atomic<bool> DidAccept = false;
    std::thread Thread;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
std::string UnusedPort();
bool HaveIpv6Loopback();
bool WriteAll(SOCKET s, const std::string& data);
std::string ReadToEnd(SOCKET s);
// The script's close of s then sends a reset instead of an orderly close.
void ResetOnClose(SOCKET s);

using TList = std::vector<std::string>;

// Runs the message loop until done() holds or the time is up.
bool RunUntil(const std::function<bool()>& done, int limitMs = 5000);
void RunFor(int ms);

// Records the events that carry no data, as "name:error".
struct TEvents {
    TList List;

    void Attach(TWSocket& s)
    {
        s.OnDnsLookupDone = [this](TWSocket*, uint16_t e) { Add("dns", e); };
        s.OnSessionConnected = [this](TWSocket*, uint16_t e) { Add("connected", e); };
        s.OnDataSent = [this](TWSocket*, uint16_t e) { Add("sent", e); };
        s.OnSessionClosed = [this](TWSocket*, uint16_t e) { Add("closed", e); };
    }
    void Add(const char* name, uint16_t e) { List.push_back(std::string(name) + ":" + std::to_string(e)); }
    int Count(const std::string& name) const;
};

void ExpectRaises(const std::function<void()>& action, const std::string& message);
void Open(TWSocket& s, const std::string& addr, const std::string& port);
// Reproducible bytes of every value.
std::string Pattern(size_t size);
