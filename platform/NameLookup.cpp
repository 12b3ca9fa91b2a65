// Lookup threads and their hand-back through the loop; see NameLookup.h.
//
// A lookup thread touches only its job. It posts its answer to the owner's
// notify window while holding the job's lock, and cancelling clears the job's
// window under the same lock, so once an owner has cancelled (or is gone) the
// thread never touches it again. The threads are detached so that neither a
// slow name server nor a destroyed owner ever blocks the loop.
#include "NameLookup.h"

#include "SocketErrors.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::mutex ResolverLock;
TNameLookup::TResolver CustomResolver;

TNameLookup::TResolver CurrentResolver()
{
    std::lock_guard<std::mutex> guard(ResolverLock);
    if (CustomResolver)
        return CustomResolver;
    return SystemResolve;
}

// At exit, the threads still running get a bounded moment to finish, so that
// none is cut off while it holds memory.
struct TLookupThreads {
    std::mutex Lock;
    std::condition_variable Idle;
    int Running = 0;
};

TLookupThreads& LookupThreads()
{
    static auto* threads = new TLookupThreads; // outlives every detached thread
    return *threads;
}

struct TLookupExitWait {
    ~TLookupExitWait()
    {
        TLookupThreads& threads = LookupThreads();
        std::unique_lock<std::mutex> lock(threads.Lock);
        threads.Idle.wait_for(lock, std::chrono::seconds(2), [&] { return threads.Running == 0; });
    }
} lookupExitWait;

} // namespace

struct TNameLookup::TJob {
    std::mutex Lock;
    TNotifyWindow* Window = nullptr; // null once the owner has let go
    unsigned Serial = 0;
    int Error = 0;
    std::string Address;
};

void TNameLookup::SetResolver(TResolver resolver)
{
    std::lock_guard<std::mutex> guard(ResolverLock);
    CustomResolver = std::move(resolver);
}

int TNameLookup::Resolve(const std::string& host, std::string& address) { return CurrentResolver()(host, address); }

TNameLookup::TNameLookup(TDone done)
    : Done(std::move(done)), Window([this](unsigned serial) { Finished(serial); })
{
}

TNameLookup::~TNameLookup() { Cancel(); }

void TNameLookup::Start(const std::string& host)
{
    Cancel();
    auto job = std::make_shared<TJob>();
    job->Window = &Window;
    job->Serial = ++Serial;
    TLookupThreads& threads = LookupThreads();
    {
        std::lock_guard<std::mutex> guard(threads.Lock);
        ++threads.Running;
    }
    const auto run = [](std::shared_ptr<TJob> job, TResolver resolver, std::string host) {
        {
            std::string address;
            int error = WsaError::HostNotFound;
            try {
                error = resolver(host, address);
            } catch (...) {
            }
            if (error == 0 && address.empty())
                error = WsaError::NoData;
            std::lock_guard<std::mutex> guard(job->Lock);
            job->Error = error;
            job->Address = error == 0 ? address : std::string();
            if (job->Window)
                job->Window->Post(job->Serial);
        }
        // Let go of the job and the resolver before the count falls, so that
        // nothing of ours is freed after the exit wait has let the process end.
        resolver = nullptr;
        job.reset();
        TLookupThreads& threads = LookupThreads();
        std::lock_guard<std::mutex> guard(threads.Lock);
        --threads.Running;
        threads.Idle.notify_all();
    };
    try {
        std::thread(run, job, CurrentResolver(), host).detach();
    } catch (...) {
        std::lock_guard<std::mutex> guard(threads.Lock);
        --threads.Running;
        throw;
    }
    Job = std::move(job);
}

void TNameLookup::Cancel()
{
    if (!Job)
        return;
    {
        std::lock_guard<std::mutex> guard(Job->Lock);
        Job->Window = nullptr;
    }
    Job.reset();
}

void TNameLookup::Finished(unsigned serial)
{
    if (!Job || Job->Serial != serial)
        return; // the answer of a lookup cancelled after it had posted
    const std::shared_ptr<TJob> job = std::move(Job);
    int error;
    std::string address;
    {
        std::lock_guard<std::mutex> guard(job->Lock);
        error = job->Error;
        address = job->Address;
    }
    // A copy: the handler may destroy us.
    const TDone done = Done;
    if (done)
        done(error, address);
}

int PickResolvedAddress(const std::vector<TIpAddress>& listed, std::string& address)
{
    for (const TIpAddress::TFamily family : {TIpAddress::TFamily::V4, TIpAddress::TFamily::V6})
        for (const TIpAddress& ip : listed)
            if (ip.Family == family) {
                address = IpAddressText(ip);
                return 0;
            }
    return WsaError::NoData;
}
