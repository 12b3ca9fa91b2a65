// Name lookups off the event loop. One lookup at a time per object: it is
// queued for a small pool of lookup threads that all objects share (at most
// MaxThreads, started on demand, ending when idle), and its answer comes back
// through the loop, to the handler given at construction; starting another
// lookup, cancelling, or destroying the object drops the one in flight without
// any report, and one still queued is never resolved. A name that was
// resolved within the last CacheTimeout seconds is answered from memory
// (still through the loop). A lookup answers every address of the name, both
// families, in the order the system listed them, each once. The resolver
// behind it is a seam that tests replace, so that no test asks a name server.
#pragma once

#include "NotifyWindow.h"
#include "SocketAddress.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TNameLookup {
public:
    // Returns 0 and the addresses' texts, or a Windows Sockets error number
    // (11001 for an unknown host). Runs off the event loop's thread.
    using TResolver = std::function<int(const std::string& host, std::vector<std::string>& addresses)>;
    // On the loop's thread: 0 and at least one address (each once, in the
    // resolver's order), or the error number and none.
    using TDone = std::function<void(int error, const std::vector<std::string>& addresses)>;

    // The lookup threads of the process, at most: a slow name server holds one
    // of them, and lookups beyond them wait in the queue, in the order started.
    static constexpr int MaxThreads = 8;
    // Seconds an answer is remembered, as curl does (60 by default); 0 turns
    // the memory off and forgets what it held. Failures are never remembered.
    static constexpr int DefaultCacheTimeout = 60;
    static void SetCacheTimeout(int seconds);
    static int CacheTimeout();

    // For every later lookup of the process; empty restores the system's.
    // The remembered answers are forgotten: they came from the other resolver.
    static void SetResolver(TResolver resolver);
    // The resolver in force, called on this thread (for a name met where no
    // lookup can wait).
    // Its answer is cleaned up as a lookup's is: duplicates dropped, and an
    // empty list is WsaError::NoData.
    static int Resolve(const std::string& host, std::vector<std::string>& addresses);

    explicit TNameLookup(TDone done);
    ~TNameLookup();
    TNameLookup(const TNameLookup&) = delete;
    TNameLookup& operator=(const TNameLookup&) = delete;

    // Cancels the lookup in flight, if any, and starts one for host. Throws
    // std::system_error when no lookup thread runs and none can be started
    // (nothing is then pending).
    void Start(const std::string& host);
    void Cancel();
    bool Pending() const { return static_cast<bool>(Job); }

    // The pool's record of one lookup; opaque outside NameLookup.cpp.
    struct TJob;

private:
    void Finished(unsigned serial);

    TDone Done;
    std::shared_ptr<TJob> Job;
    unsigned Serial = 0;
    // Receives the answers, made at the first lookup (an object that never
    // looks up a name costs none); destroyed with us, it drops those still
    // queued.
    std::unique_ptr<TNotifyWindow> Window;
};

// The system's own resolver, one per system: every address of the name
// (getaddrinfo with both families), in the system's order, written as
// IpAddressText writes them; or the lookup's error in the Windows Sockets
// numbering.
int SystemResolve(const std::string& host, std::vector<std::string>& addresses);

// The texts of the IPv4 and IPv6 addresses that the system listed for a name,
// in its order, each once (the system lists an address once per socket type
// or protocol it knows): 0, or WsaError::NoData when none is left.
int ListedAddressTexts(const std::vector<TIpAddress>& listed, std::vector<std::string>& addresses);
