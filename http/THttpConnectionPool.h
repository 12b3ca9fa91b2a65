// Idle persistent connections, kept for the next request to the same origin.
// Components on one thread share a pool by holding the same shared_ptr (the
// transfers of a parallel run, say); a component without one keeps its idle
// connection in a pool of its own. Everything runs on the thread of the event
// loop; nothing here is thread-safe.
//
// A connection is kept idle under a key that says what it can carry (the
// component writes it: scheme, server, proxy and its credentials, the target
// of a tunnel, the trust in force). An idle connection is closed when bytes
// or the close arrive on it (a server that closes a kept connection, or talks
// out of turn), when it has been idle IdleSeconds, when its origin already
// keeps MaxIdlePerOrigin, and, oldest first, when a new connection needs room
// under MaxConnections.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class TWSocket;
class TTimer;
class TNotifyWindow;

class THttpConnectionPool {
public:
    struct TLimits {
        int MaxIdlePerOrigin = 6; // idle connections kept per origin
        // Open connections in all, idle and busy, of the components sharing
        // the pool; 0: no bound. A new connection closes the oldest idle one
        // to stay within it; busy connections are never closed for it.
        int MaxConnections = 0;
        int IdleSeconds = 118;    // an idle connection is closed after this
    };

    THttpConnectionPool();
    explicit THttpConnectionPool(TLimits Limits);
    ~THttpConnectionPool();
    THttpConnectionPool(const THttpConnectionPool&) = delete;
    THttpConnectionPool& operator=(const THttpConnectionPool&) = delete;

    const TLimits& Limits() const { return FLimits; }
    int IdleCount() const;
    // Idle and busy.
    int OpenCount() const { return IdleCount() + FBusy; }
    void CloseIdle();

    // ---- For the components ---------------------------------------------------
    // The idle connection kept last for Key, now busy; null when none is kept.
    // Its events are unbound: the caller binds its own.
    std::unique_ptr<TWSocket> Take(const std::string& Key);
    // A new connection is about to be opened: it counts as busy, and the
    // oldest idle connection is closed first if the bound in all is reached.
    void Opening();
    // A busy connection has closed.
    void Closed();
    // A busy connection whose response ended cleanly becomes idle for Key,
    // or is closed when the limits leave no room for it.
    void Keep(const std::string& Key, std::unique_ptr<TWSocket> Socket);

private:
    struct TIdle;
    void Drop(TIdle* Entry);
    void Sweep();
    void ArmTimer();

    TLimits FLimits;
    int FBusy = 0;
    std::vector<std::unique_ptr<TIdle>> FIdle; // oldest first
    // An idle socket that reports its close is dropped from the loop, never
    // inside its own event.
    std::unique_ptr<TNotifyWindow> FSweeper;
    std::unique_ptr<TTimer> FTimer;
    bool FSweepPosted = false;
};
