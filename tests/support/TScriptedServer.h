// A loopback HTTP peer that the test drives byte by byte. It accepts
// connections one after another on its own thread; the n-th connection runs
// the n-th script, and everything each client sends is recorded.
//
//   TScriptedServer server({
//       TScript().ReadHeader().Send("HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n").Close(),
//       TScript::Respond("HTTP/1.0 200 OK\r\n\r\nhello"),
//   });
//   cli.URL = server.Url("/a");
//   ... run the request ...
//   ASSERT_TRUE(server.WaitDone());
//   EXPECT_EQ(server.Request(0), "GET /a HTTP/1.0\r\n...\r\n\r\n");
//   EXPECT_TRUE(server.Connections()[1].ClientClosed);
//
// Every wait is bounded: a read step or a send that makes no progress for
// StepTimeoutMs fails the script (the reason is in the record) and the
// connection is closed. The destructor stops the thread at once, whatever it
// was waiting for.
#pragma once

#include "TLoopbackListener.h"
#include "TScript.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct TScriptedServerOptions {
    bool IPv6 = false;              // listen on ::1 instead of 127.0.0.1
    bool RepeatLastScript = false;  // connections past the scripts run the last one (relocation loops)
    int StepTimeoutMs = 5000;       // a read or send without progress for this long fails the step
    int HoldLimitMs = 30000;        // HoldOpen and the drain after Close give up after this long
};

struct TConnectionRecord {
    std::string Received;        // every byte the client sent on this connection, in order
    bool ClientClosed = false;   // the client ended the connection (FIN or reset) while we read
    bool Completed = false;      // every step ran
    bool Scripted = true;        // false: it came after the scripts ran out and was closed at once
    std::string Failure;         // empty, or the step that failed and why
};

class TScriptedServer {
public:
    explicit TScriptedServer(std::vector<TScript> scripts, TScriptedServerOptions options = {});
    explicit TScriptedServer(TScript script, TScriptedServerOptions options = {});
    ~TScriptedServer();
    TScriptedServer(const TScriptedServer&) = delete;
    TScriptedServer& operator=(const TScriptedServer&) = delete;

    std::uint16_t Port() const { return FListener.Port(); }
    std::string Host() const;                              // "127.0.0.1" or "::1"
    std::string HostPort() const;                          // "127.0.0.1:port" or "[::1]:port"
    std::string Url(const std::string& path = "/") const;  // "http://" + HostPort() + path

    // Waits until n connections have ended; false when the time ran out.
    bool WaitForConnections(std::size_t n, int timeoutMs = 10000);
    // Waits until every script has run on a connection of its own. A script
    // ending in Close waits (up to StepTimeoutMs) for the client to close
    // too, so call this once the client is done, not while the client's
    // event loop has yet to see the end of the response.
    bool WaitDone(int timeoutMs = 10000);
    // Waits until connection i has received at least n bytes.
    bool WaitForReceived(std::size_t i, std::size_t n, int timeoutMs = 10000);

    // Records of the connections so far: finished ones, then the running one.
    std::vector<TConnectionRecord> Connections() const;
    // What the client sent on connection i; empty when there was none.
    std::string Request(std::size_t i = 0) const;
    // Connections accepted so far (the running one included).
    std::size_t ConnectionCount() const;
    // Every recorded failure, one per line with its connection number; empty when all went to plan.
    std::string Failures() const;

    // Stops the thread and closes every socket; the destructor calls it.
    void Stop();

private:
    enum class TWait { Ready, TimedOut, Stopping };
    struct TConnection;

    void Run();
    void Serve(int fd, const TScript* script, std::size_t index);
    bool RunStep(TConnection& c, const TScriptStep& step, std::size_t number);
    bool ReadMore(TConnection& c, int timeoutMs, const char* what);
    bool SendAll(TConnection& c, const std::string& bytes, std::size_t& from, std::size_t to, std::string& why);
    bool DrainUntilClosed(TConnection& c, int limitMs);
    TWait WaitFor(int fd, short events, int timeoutMs);
    bool Sleep(int ms);
    void Record(TConnection& c, const char* bytes, std::size_t n);
    void Fail(TConnection& c, const std::string& why);

    std::vector<TScript> FScripts;
    TScriptedServerOptions FOptions;

    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<TConnectionRecord> FRecords;
    std::size_t FFinished = 0;
    std::atomic<bool> FStopping{false};
    TLoopbackListener FListener; // last: its thread uses all of the above
};
