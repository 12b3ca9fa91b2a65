// An HTTP/1.0 server on 127.0.0.1 for tests with thousands of clients in
// flight: one thread, non-blocking sockets and one poll over all of them, so
// that it carries as many connections at once as the descriptor limit allows.
// Built for every system (POSIX, and WinSock with WSAPoll).
//
// What it answers, by path:
//   /doc/N   200 with Document(N) and its Content-Length, then an orderly close
//   /hang    nothing at all; the connection stays open until the client closes
//   other    404 with a short body
// Answers can be held back until a number of requests have arrived (or until
// Release), which proves that those requests were all in flight at once. Every
// wait is bounded: a hold gives way after its limit, and the thread stops with
// the object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class TLoopbackHttpServer {
public:
    // holdUntil > 0: answers wait until that many requests have been read;
    // < 0: until Release(); 0: no wait. A hold gives way after holdLimitMs.
    explicit TLoopbackHttpServer(int holdUntil = 0, int holdLimitMs = 60000);
    ~TLoopbackHttpServer();
    TLoopbackHttpServer(const TLoopbackHttpServer&) = delete;
    TLoopbackHttpServer& operator=(const TLoopbackHttpServer&) = delete;

    bool Listening() const { return FListening; }
    std::string Port() const { return std::to_string(FPort); }
    // "http://127.0.0.1:PORT" + path
    std::string Url(const std::string& path) const;

    // The body of /doc/N: distinct for every N (its number and bytes drawn
    // from it, zero bytes included), from a few hundred bytes to over 40 KiB.
    static std::string Document(int n);

    // Answers the requests held so far, and every later one at once.
    void Release();
    // Requests read so far (the request header complete).
    std::size_t Requests() const { return FRequests; }
    // The most client connections that were open at once.
    std::size_t PeakOpen() const { return FPeakOpen; }
    // Connections still open now.
    std::size_t Open() const { return FOpen; }
    // What went wrong on the server's side (a failed accept, a request it
    // could not read), one line each; empty when nothing did.
    std::string Failures() const;

    // Stops the thread and closes every socket; the destructor calls it.
    void Stop();

private:
    void Run();
    void Fail(const std::string& why);

    std::uintptr_t FListener = ~std::uintptr_t(0);
    bool FListening = false;
    int FPort = 0;
    int FHoldUntil;
    int FHoldLimitMs;
    std::atomic<bool> FReleased{false};
    std::atomic<bool> FStopping{false};
    std::atomic<std::size_t> FRequests{0};
    std::atomic<std::size_t> FPeakOpen{0};
    std::atomic<std::size_t> FOpen{0};
    mutable std::mutex FLock;
    std::string FFailures;
    std::thread FThread;
};

// A port on 127.0.0.1 where every connect is refused: bound, never
// listening, held until the object goes, so that nobody else takes it.
class TRefusingPort {
public:
    TRefusingPort();
    ~TRefusingPort();
    TRefusingPort(const TRefusingPort&) = delete;
    TRefusingPort& operator=(const TRefusingPort&) = delete;
    std::string Port() const { return std::to_string(FPort); }

private:
    std::uintptr_t FSocket = ~std::uintptr_t(0);
    int FPort = 0;
};
