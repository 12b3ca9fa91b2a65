// Helpers of the socket tests: running the event loop until something holds
// (always bounded), recording the events that carry no data, opening a
// connection, and reproducible data. Built on the platform's faces alone, so
// that they serve every system's build.
#pragma once

#include "TWSocket.h"
#include "Timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using TList = std::vector<std::string>;

// Runs the event loop until done() holds or the time is up.
inline bool RunUntil(const std::function<bool()>& done, int limitMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        WaitForEvents(5); // wakes at the latest then, so the deadline is seen when nothing else happens
    }
    return true;
}

inline void RunFor(int ms)
{
    RunUntil([] { return false; }, ms);
}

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
    int Count(const std::string& name) const
    {
        return static_cast<int>(std::count_if(List.begin(), List.end(), [&](const std::string& entry) {
            return entry.compare(0, name.size() + 1, name + ":") == 0;
        }));
    }
};

inline void ExpectRaises(const std::function<void()>& action, const std::string& message)
{
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const ESocketException& e) {
        EXPECT_EQ(e.Message, message);
    }
}

inline void Open(TWSocket& s, const std::string& addr, const std::string& port)
{
    s.SetAddr(addr);
    s.SetPort(port);
    s.SetProto("tcp");
    s.Connect();
}

inline std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}
