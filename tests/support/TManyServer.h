// An HTTP/1.0 server on 127.0.0.1 for tests with many clients in flight at
// once: one thread, non-blocking sockets and one poll over all of them, so
// that it carries as many connections at once as the descriptor limit allows,
// and counts how many were open at the same time, as a client running
// transfers at once is seen from outside. Built for every system (POSIX, and
// WinSock with WSAPoll).
//
// What it answers, by path (a query is no part of what is served):
//   /doc/NAME                 200 with DocumentOf("NAME"), its length declared
//   /size/N/NAME              200 with N bytes of DocumentOf("NAME"), repeated
//   /slow/MS/NAME             the same as /doc/NAME, MS milliseconds after the request
//   /status/CODE/NAME         that status, with a page of its own
//   /slowstatus/MS/CODE/NAME  the same, MS milliseconds after the request
//   /silent/NAME              no answer: the server's end closes at once
//   /partial/NAME             a header declaring 1000 bytes and 10 of them, then
//                             nothing more until the client goes
//   /hang                     nothing at all until the client goes
//   other                     404 with an empty page
// A HEAD request gets the header of the same answer without its body.
// After a whole answer the server closes its sending end and lets the socket
// go once the client has closed too; a server made with TManyKeep::Http11
// instead answers an HTTP/1.1 request in HTTP/1.1 (every answer then declares
// its length) once it has read the request's body, which it drops, and,
// unless the request asks for the close, keeps its connection and reads the
// next request from it.
//
// Answers can be held back until a number of requests have arrived (or until
// Release), which proves that those requests were all in flight at once.
// Every wait is bounded: a hold gives way after its limit, and Stop (the
// destructor) ends the thread within a few milliseconds and closes every
// connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// What becomes of a connection after a whole answer.
enum class TManyKeep : std::uint8_t {
    Never,  // every answer is HTTP/1.0 and closes the connection
    Http11, // kept for an HTTP/1.1 request without "Connection: close"
};

class TManyServer {
public:
    // holdUntil > 0: answers wait until that many requests have been read;
    // < 0: until Release(); 0: no wait. A hold gives way after holdLimitMs.
    explicit TManyServer(int holdUntil = 0, int holdLimitMs = 60000, TManyKeep keep = TManyKeep::Never);
    ~TManyServer();
    TManyServer(const TManyServer&) = delete;
    TManyServer& operator=(const TManyServer&) = delete;

    bool Listening() const { return FListening; }
    std::string Port() const { return std::to_string(FPort); }
    // "http://127.0.0.1:PORT" + path
    std::string Url(const std::string& path) const;

    // The document of /doc/NAME: distinct for every name (the name, every
    // byte value once, then bytes drawn from the name), from a few hundred
    // bytes to over 40 KiB.
    static std::string DocumentOf(const std::string& name);
    // The first n bytes of DocumentOf(name) repeated: the document of /size/N/NAME.
    static std::string SizedDocumentOf(std::size_t n, const std::string& name);

    // Answers the requests held so far, and every later one at once.
    void Release();

    // Connections accepted so far.
    std::size_t Accepted() const { return FAccepted; }
    // Requests read so far (the request header complete).
    std::size_t Requests() const { return FRequests; }
    // How many requests named this path (with its query).
    std::size_t RequestsFor(const std::string& path) const;
    // Requests that came over a connection that had carried one before.
    std::size_t Reused() const { return FReused; }
    // Connections open now: accepted, and neither answered whole nor closed
    // by the client. One still held open after its answer (/partial, /hang)
    // or kept for the next request counts until the client goes.
    std::size_t Open() const { return FOpen; }
    // The most connections that were open at once.
    std::size_t MaxOpen() const { return FMaxOpen; }
    // Waits until n connections were accepted; false when the time ran out.
    bool WaitForAccepted(std::size_t n, int timeoutMs = 10000) const;
    // What went wrong on the server's side (a failed accept, a request it
    // could not read), one line each; empty when nothing did.
    std::string Failures() const;

    // Stops the thread and closes every socket; the destructor calls it.
    void Stop();

private:
    struct TConnection;
    void Run();
    void Answer(TConnection& c, const std::string& path, bool http11);
    void Fail(const std::string& why);

    std::uintptr_t FListener = ~std::uintptr_t(0);
    bool FListening = false;
    int FPort = 0;
    int FHoldUntil;
    int FHoldLimitMs;
    TManyKeep FKeep;
    std::atomic<bool> FReleased{false};
    std::atomic<bool> FStopping{false};
    std::atomic<std::size_t> FAccepted{0};
    std::atomic<std::size_t> FRequests{0};
    std::atomic<std::size_t> FReused{0};
    std::atomic<std::size_t> FOpen{0};
    std::atomic<std::size_t> FMaxOpen{0};
    mutable std::mutex FLock;
    std::map<std::string, std::size_t> FRequestsByPath;
    std::string FFailures;
    std::thread FThread;
};

// A port on 127.0.0.1 where every connect is refused: bound, never
// listening, held until the object goes, so that nobody else takes it.
// (TClosedPort does the same with IPv6 too, on POSIX only; this one builds
// for every system.)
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
