// The client's TLS sessions kept for resumption (posix/TlsSession.cpp), under
// a key that the session engine makes of everything a session may be offered
// for (host name as checked, port, trust settings). Bounded: past the capacity
// the oldest session goes, so that a program reaching many hosts holds no
// more than that.
//
// A TLS 1.3 session (a ticket) is handed out once and leaves the cache: a
// ticket offered twice lets an onlooker link the two connections, and servers
// may refuse it the second time anyway; each connection brings new ones. A
// TLS 1.2 session stays, as the server's cache keeps it too, until it fails.
// A key holds a few sessions at most, the newest handed out first.
//
// Not locked: the owner serialises the calls.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <ctime>
#include <list>
#include <string>

class TTlsSessionCache {
public:
    static constexpr size_t DefaultCapacity = 1000;
    static constexpr size_t PerKey = 4;

    explicit TTlsSessionCache(size_t capacity = DefaultCapacity) : Capacity(capacity) {}
    ~TTlsSessionCache() { Clear(); }
    TTlsSessionCache(const TTlsSessionCache&) = delete;
    TTlsSessionCache& operator=(const TTlsSessionCache&) = delete;

    // Keeps session under key, taking over the caller's reference. A session
    // that cannot be resumed is let go at once; one kept already only
    // becomes the newest.
    void Keep(const std::string& key, SSL_SESSION* session);
    // The newest session under key that can still be resumed at now, with a
    // reference for the caller; nullptr when there is none. Sessions found
    // expired on the way are dropped.
    SSL_SESSION* Take(const std::string& key, std::time_t now);
    // Drops session if it is kept (a failed or refused one).
    void Drop(const SSL_SESSION* session);
    void Clear();

    size_t Size() const { return Entries.size(); }

private:
    struct TEntry {
        std::string Key;
        SSL_SESSION* Session;
    };
    using TIterator = std::list<TEntry>::iterator;
    TIterator Erase(TIterator at);

    // Oldest first. A thousand entries are scanned in a few microseconds,
    // next to a handshake's milliseconds, so there is no index.
    std::list<TEntry> Entries;
    size_t Capacity;
};
