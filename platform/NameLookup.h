// Name lookups off the event loop. One lookup at a time per object: it runs on
// a thread of its own and its answer comes back through the loop, to the
// handler given at construction; starting another lookup, cancelling, or
// destroying the object drops the one in flight without any report. The
// resolver behind it is a seam that tests replace, so that no test asks a name
// server.
#pragma once

#include "NotifyWindow.h"
#include "SocketAddress.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TNameLookup {
public:
    // Returns 0 and the first address's text, or a Windows Sockets error
    // number (11001 for an unknown host). Runs off the event loop's thread.
    using TResolver = std::function<int(const std::string& host, std::string& address)>;
    // On the loop's thread: 0 and the address, or the error number and "".
    using TDone = std::function<void(int error, const std::string& address)>;

    // For every later lookup of the process; empty restores the system's.
    static void SetResolver(TResolver resolver);
    // The resolver in force, called on this thread (for a name met where no
    // lookup can wait).
    static int Resolve(const std::string& host, std::string& address);

    explicit TNameLookup(TDone done);
    ~TNameLookup();
    TNameLookup(const TNameLookup&) = delete;
    TNameLookup& operator=(const TNameLookup&) = delete;

    // Cancels the lookup in flight, if any, and starts one for host. Throws
    // std::system_error when no thread can be started (nothing is then
    // pending).
    void Start(const std::string& host);
    void Cancel();
    bool Pending() const { return static_cast<bool>(Job); }

private:
    struct TJob;
    void Finished(unsigned serial);

    TDone Done;
    std::shared_ptr<TJob> Job;
    unsigned Serial = 0;
    // Receives the answers; destroyed with us, it drops those still queued.
    TNotifyWindow Window;
};

// The system's own resolver, one per system: the first IPv4 address of the
// name, else its first IPv6 address, written as IpAddressText writes it; or
// the lookup's error in the Windows Sockets numbering.
int SystemResolve(const std::string& host, std::string& address);

// The pick of SystemResolve among the addresses the system listed for a name,
// in its order: 0 and the first IPv4 one, else 0 and the first IPv6 one, else
// WsaError::NoData. IPv4 comes first because "localhost" often lists ::1 first
// while servers on loopback listen on 127.0.0.1 only.
int PickResolvedAddress(const std::vector<TIpAddress>& listed, std::string& address);
