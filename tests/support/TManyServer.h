// A loopback HTTP/1.0 server for runs of many URLs: it serves any number of
// connections at once on one thread of its own, answers by the path, and
// counts the connections open at the same time, as a client running
// transfers at once is seen from outside.
//
//   /doc/NAME             200 with DocumentOf("NAME") (its length declared)
//   /size/N/NAME          200 with N bytes of DocumentOf("NAME"), repeated
//   /slow/MS/NAME         the same as /doc/NAME, MS milliseconds after the request
//   /status/CODE/NAME     that status, with a page of its own
//   /slowstatus/MS/CODE/N the same, MS milliseconds after the request
//   /silent/NAME          closes without an answer
//   /partial/NAME         a header declaring 1000 bytes and 10 of them, then
//                         nothing more until the client goes (or the server stops)
//
// Every wait is bounded by the server's Stop (the destructor), which closes
// every connection at once.
#pragma once

#include "support/TLoopbackListener.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class TManyServer {
public:
    TManyServer();
    ~TManyServer();
    TManyServer(const TManyServer&) = delete;
    TManyServer& operator=(const TManyServer&) = delete;

    std::string Url(const std::string& path) const; // "http://127.0.0.1:port" + path
    // The document of /doc/NAME and /slow/MS/NAME.
    static std::string DocumentOf(const std::string& name);
    // The first n bytes of DocumentOf(name) repeated: the document of /size/N/NAME.
    static std::string SizedDocumentOf(std::size_t n, const std::string& name);

    std::size_t MaxOpen() const { return FMaxOpen; }     // connections open at once, at most
    std::size_t Accepted() const { return FAccepted; }
    std::size_t Open() const { return FOpen; }
    // How many requests named this path.
    std::size_t RequestsFor(const std::string& path) const;
    // Waits until n connections were accepted; false when the time ran out.
    bool WaitForAccepted(std::size_t n, int timeoutMs = 10000) const;

    void Stop();

private:
    struct TConnection;
    void Run();

    std::atomic<std::size_t> FOpen{0};
    std::atomic<std::size_t> FMaxOpen{0};
    std::atomic<std::size_t> FAccepted{0};
    mutable std::mutex FMutex;
    std::map<std::string, std::size_t> FRequests;
    std::atomic<bool> FStopping{false};
    TLoopbackListener FListener; // last: its thread uses all of the above
};
