// The lookup pool and its hand-back through the loop; see NameLookup.h.
//
// One lock guards everything the threads share: the queue, every job's state,
// the remembered answers and the resolver. A lookup thread posts a job's
// answer to its owner's notify window while holding the lock, and cancelling
// clears the job's window under the same lock, so once an owner has cancelled
// (or is gone) no thread touches it again, and a job cancelled while queued is
// skipped rather than resolved. The resolver itself runs outside the lock.
//
// The threads are detached so that neither a slow name server nor a destroyed
// owner ever blocks the loop; an idle thread ends after a while, so a process
// that stopped looking names up keeps none. At exit, the threads still
// running get a bounded moment to finish, so that none is cut off while it
// holds memory, and a lookup that never ends does not hold the exit up.
#include "NameLookup.h"

#include "AsciiText.h"
#include "SocketErrors.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace {

using TClock = std::chrono::steady_clock;

// A thread with nothing to do for this long ends.
constexpr auto IdleLimit = std::chrono::seconds(10);
// What the exit waits, at most, for the threads still running.
constexpr auto ExitWait = std::chrono::seconds(2);
// Remembered names, at most; past it the expired ones go, then all.
constexpr size_t MaxCachedNames = 4096;

struct TCachedAnswer {
    std::vector<std::string> Addresses;
    TClock::time_point Expires;
};

} // namespace

struct TNameLookup::TJob {
    // Null once the owner has let go: the answer is dropped, and a job still
    // queued is not resolved at all.
    TNotifyWindow* Window = nullptr;
    unsigned Serial = 0;
    std::string Host;
    TResolver Resolver;
    unsigned Generation = 0; // of the resolver it was started with
    int Error = 0;
    std::vector<std::string> Addresses;
};

namespace {

struct TLookupPool {
    std::mutex Lock;
    std::condition_variable Work;  // a job was queued, or the exit has come
    std::condition_variable Ended; // a thread ended
    std::deque<std::shared_ptr<TNameLookup::TJob>> Queue;
    int Threads = 0;     // lookup threads alive
    int Idle = 0;        // of those, waiting for a job
    bool Exiting = false;

    TNameLookup::TResolver Resolver; // empty: the system's
    unsigned Generation = 0;         // counts the resolvers set
    int CacheSeconds = TNameLookup::DefaultCacheTimeout;
    std::unordered_map<std::string, TCachedAnswer> Cache;

    TNameLookup::TResolver CurrentResolver() const
    {
        if (Resolver)
            return Resolver;
        return SystemResolve;
    }

    // Call with the lock held.
    bool Cached(const std::string& host, std::vector<std::string>& addresses)
    {
        if (CacheSeconds <= 0)
            return false;
        const auto found = Cache.find(LowerAscii(host));
        if (found == Cache.end())
            return false;
        if (found->second.Expires <= TClock::now()) {
            Cache.erase(found);
            return false;
        }
        addresses = found->second.Addresses;
        return true;
    }

    // Call with the lock held.
    void Remember(const std::string& host, const std::vector<std::string>& addresses)
    {
        if (CacheSeconds <= 0)
            return;
        const TClock::time_point now = TClock::now();
        if (Cache.size() >= MaxCachedNames) {
            std::erase_if(Cache, [&](const auto& entry) { return entry.second.Expires <= now; });
            if (Cache.size() >= MaxCachedNames)
                Cache.clear();
        }
        Cache[LowerAscii(host)] = {addresses, now + std::chrono::seconds(CacheSeconds)};
    }
};

TLookupPool& Pool()
{
    static auto* pool = new TLookupPool; // outlives every detached thread
    return *pool;
}

struct TLookupExitWait {
    ~TLookupExitWait()
    {
        TLookupPool& pool = Pool();
        std::unique_lock<std::mutex> lock(pool.Lock);
        pool.Exiting = true;
        pool.Queue.clear();
        pool.Work.notify_all();
        pool.Ended.wait_for(lock, ExitWait, [&] { return pool.Threads == 0; });
    }
} lookupExitWait;

// A resolver's answer as a lookup hands it on: each address once, in the
// resolver's order, and at least one of them or an error.
int CleanAnswer(int error, std::vector<std::string>& addresses)
{
    if (error != 0) {
        addresses.clear();
        return error;
    }
    std::vector<std::string> kept;
    for (std::string& address : addresses)
        if (!address.empty() && std::find(kept.begin(), kept.end(), address) == kept.end())
            kept.push_back(std::move(address));
    addresses = std::move(kept);
    return addresses.empty() ? WsaError::NoData : 0;
}

// Resolves one job; called without the lock.
void Resolve(TNameLookup::TJob& job, int& error, std::vector<std::string>& addresses)
{
    error = WsaError::HostNotFound;
    try {
        error = job.Resolver(job.Host, addresses);
    } catch (...) {
    }
    error = CleanAnswer(error, addresses);
}

void LookupThread()
{
    TLookupPool& pool = Pool();
    std::unique_lock<std::mutex> lock(pool.Lock);
    for (;;) {
        if (pool.Queue.empty() && !pool.Exiting) {
            ++pool.Idle;
            pool.Work.wait_for(lock, IdleLimit, [&] { return !pool.Queue.empty() || pool.Exiting; });
            --pool.Idle;
        }
        if (pool.Exiting || pool.Queue.empty())
            break;
        std::shared_ptr<TNameLookup::TJob> job = std::move(pool.Queue.front());
        pool.Queue.pop_front();
        if (!job->Window)
            continue; // cancelled while it waited

        int error = 0;
        std::vector<std::string> addresses;
        if (job->Generation == pool.Generation && pool.Cached(job->Host, addresses)) {
            // A lookup of the same name ahead of it has just answered.
        } else {
            lock.unlock();
            Resolve(*job, error, addresses);
            lock.lock();
            if (error == 0 && job->Generation == pool.Generation)
                pool.Remember(job->Host, addresses);
        }
        job->Error = error;
        job->Addresses = std::move(addresses);
        if (job->Window && !pool.Exiting)
            job->Window->Post(job->Serial);
        // The resolver goes now, under the lock, so that nothing of a job is
        // freed after the exit wait has let the process end.
        job->Resolver = nullptr;
        job.reset();
    }
    --pool.Threads;
    pool.Ended.notify_all();
}

} // namespace

void TNameLookup::SetResolver(TResolver resolver)
{
    TResolver old;
    {
        TLookupPool& pool = Pool();
        std::lock_guard<std::mutex> guard(pool.Lock);
        old = std::exchange(pool.Resolver, std::move(resolver));
        ++pool.Generation;
        pool.Cache.clear();
    }
}

int TNameLookup::Resolve(const std::string& host, std::vector<std::string>& addresses)
{
    TResolver resolver;
    {
        TLookupPool& pool = Pool();
        std::lock_guard<std::mutex> guard(pool.Lock);
        resolver = pool.CurrentResolver();
    }
    return CleanAnswer(resolver(host, addresses), addresses);
}

void TNameLookup::SetCacheTimeout(int seconds)
{
    TLookupPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.Lock);
    pool.CacheSeconds = seconds > 0 ? seconds : 0;
    if (pool.CacheSeconds == 0)
        pool.Cache.clear();
}

int TNameLookup::CacheTimeout()
{
    TLookupPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.Lock);
    return pool.CacheSeconds;
}

TNameLookup::TNameLookup(TDone done) : Done(std::move(done)) {}

TNameLookup::~TNameLookup() { Cancel(); }

void TNameLookup::Start(const std::string& host)
{
    Cancel();
    if (!Window)
        Window = std::make_unique<TNotifyWindow>([this](unsigned serial) { Finished(serial); });
    auto job = std::make_shared<TJob>();
    job->Window = Window.get();
    job->Serial = ++Serial;
    job->Host = host;

    TLookupPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.Lock);
    job->Generation = pool.Generation;
    if (pool.Cached(host, job->Addresses)) {
        // Answered from memory, but still from the loop, as any answer.
        Window->Post(job->Serial);
        Job = std::move(job);
        return;
    }
    job->Resolver = pool.CurrentResolver();
    pool.Queue.push_back(job);
    // Idle counts the threads already woken for earlier jobs until they take
    // one, so a burst of lookups started in one go still gets its threads.
    if (pool.Queue.size() > static_cast<size_t>(pool.Idle) && pool.Threads < MaxThreads) {
        try {
            std::thread(LookupThread).detach();
            ++pool.Threads;
        } catch (const std::system_error&) {
            if (pool.Threads == 0) {
                pool.Queue.pop_back(); // nothing would ever serve it
                throw;
            }
            // The threads that run serve it in turn.
        }
    }
    pool.Work.notify_one();
    Job = std::move(job);
}

void TNameLookup::Cancel()
{
    if (!Job)
        return;
    {
        std::lock_guard<std::mutex> guard(Pool().Lock);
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
    std::vector<std::string> addresses;
    {
        std::lock_guard<std::mutex> guard(Pool().Lock);
        error = job->Error;
        addresses = job->Addresses;
    }
    // A copy: the handler may destroy us.
    const TDone done = Done;
    if (done)
        done(error, addresses);
}

int ListedAddressTexts(const std::vector<TIpAddress>& listed, std::vector<std::string>& addresses)
{
    for (const TIpAddress& ip : listed) {
        if (ip.Family == TIpAddress::TFamily::None)
            continue;
        std::string text = IpAddressText(ip);
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.push_back(std::move(text));
    }
    return addresses.empty() ? WsaError::NoData : 0;
}
