// Scripted server: one thread, one connection at a time, every wait a poll
// that also watches an eventfd, so Stop() interrupts any step at once.
#include "TScriptedServer.h"

#include "LoopbackNet.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// The end of the first empty line at or after from (just past its LF), or npos.
std::size_t HeaderEnd(const std::string& bytes, std::size_t from)
{
    // CR LF CR LF is found through its LF CR LF part: in "GET /\r\n\r\n" the first LF is at 6 and
    // the result is 9. An ending that has only half arrived counts as not found, and the caller
    // searches again after the next read.
    for (std::size_t lf = bytes.find('\n', from); lf != std::string::npos; lf = bytes.find('\n', lf + 1)) {
        if (lf + 1 < bytes.size() && bytes[lf + 1] == '\n')
            return lf + 2;
        if (lf + 2 < bytes.size() && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n')
            return lf + 3;
    }
    return std::string::npos;
}

} // namespace

// The state of the connection being served. It lives on the stack of Serve and only the server
// thread touches it, so the steps can search Received without FMutex; what tests may look at goes
// into FRecords. Fd is -1 once a step has closed it.
struct TScriptedServer::TConnection {
    int Fd = -1;
    std::size_t Index = 0;     // its record
    std::string Received;      // the same bytes as the record, without the lock
    std::size_t Consumed = 0;  // how far the read steps have taken
    bool Failed = false;
};

TScriptedServer::TScriptedServer(TScript script, TScriptedServerOptions options)
    : TScriptedServer(std::vector<TScript>{std::move(script)}, options)
{
}

TScriptedServer::TScriptedServer(std::vector<TScript> scripts, TScriptedServerOptions options)
    : FScripts(std::move(scripts)), FOptions(options), FListener(FOptions.IPv6, 16)
{
    // Comes last because Run uses the scripts, the options and the listener, which must all be
    // built by then.
    FListener.Start([this] { Run(); });
}

TScriptedServer::~TScriptedServer()
{
    Stop();
}

void TScriptedServer::Stop()
{
    // The flag goes up before anyone is woken, so that the server thread in WaitFor and tests
    // waiting on FChanged find it set when they look.
    FStopping = true;
    if (FListener.Stop())
        FChanged.notify_all();
}

std::string TScriptedServer::Host() const
{
    return LoopbackHost(FOptions.IPv6);
}

std::string TScriptedServer::HostPort() const
{
    return LoopbackHostPort(FOptions.IPv6, FListener.Port());
}

std::string TScriptedServer::Url(const std::string& path) const
{
    // Adds the slash only where it is missing: "" becomes "/", "a.html" becomes "/a.html".
    return "http://" + HostPort() + (path.empty() || path[0] != '/' ? "/" : "") + path;
}

bool TScriptedServer::WaitForConnections(std::size_t n, int timeoutMs)
{
    std::unique_lock lock(FMutex);
    // FFinished counts every connection that has been served, failed and unscripted ones too.
    // Stop() ends the wait early, but the result still depends on the count alone.
    FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return FFinished >= n || FStopping; });
    return FFinished >= n;
}

bool TScriptedServer::WaitDone(int timeoutMs)
{
    // Means one served connection for each script; whether they went well is for Failures() to
    // tell.
    return WaitForConnections(FScripts.size(), timeoutMs);
}

bool TScriptedServer::WaitForReceived(std::size_t i, std::size_t n, int timeoutMs)
{
    std::unique_lock lock(FMutex);
    // The record exists only once the connection has been accepted, so i may still be out of range
    // while waiting.
    const auto enough = [&] { return i < FRecords.size() && FRecords[i].Received.size() >= n; };
    FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return enough() || FStopping; });
    return enough();
}

std::vector<TConnectionRecord> TScriptedServer::Connections() const
{
    std::lock_guard lock(FMutex);
    // Returns a copy made under the lock, so the caller can look at it while the server thread
    // goes on adding to the records.
    return FRecords;
}

std::string TScriptedServer::Request(std::size_t i) const
{
    std::lock_guard lock(FMutex);
    return i < FRecords.size() ? FRecords[i].Received : std::string();
}

std::size_t TScriptedServer::ConnectionCount() const
{
    std::lock_guard lock(FMutex);
    return FRecords.size();
}

std::string TScriptedServer::Failures() const
{
    std::lock_guard lock(FMutex);
    std::string all;
    for (std::size_t i = 0; i < FRecords.size(); ++i)
        if (!FRecords[i].Failure.empty())
            all += "connection " + std::to_string(i) + ": " + FRecords[i].Failure + "\n";
    return all;
}

// Serves connections strictly one after the other; a second client waits in the listen queue until
// the first is done. The index picks both the script and the record, so each accepted connection
// must add exactly one record.
void TScriptedServer::Run()
{
    for (std::size_t index = 0;; ++index) {
        int fd = -1;
        while (fd < 0) {
            if (WaitFor(FListener.Fd(), POLLIN, -1) == TWait::Stopping)
                return;
            // If accept4 fails, for instance because the client has gone again, fd stays negative
            // and the loop waits for the next one without using up a script.
            fd = accept4(FListener.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        const TScript* script = nullptr;
        if (index < FScripts.size())
            script = &FScripts[index];
        else if (FOptions.RepeatLastScript && !FScripts.empty())
            script = &FScripts.back();
        {
            // Added before Serve runs, which writes to FRecords[index] and lets WaitForReceived
            // watch the bytes come in.
            std::lock_guard lock(FMutex);
            FRecords.emplace_back();
            FRecords.back().Scripted = script != nullptr;
        }
        Serve(fd, script, index);
        {
            // Counted only after Serve has returned, so whoever WaitForConnections releases finds
            // the record in its final state.
            std::lock_guard lock(FMutex);
            ++FFinished;
        }
        FChanged.notify_all();
    }
}

void TScriptedServer::Serve(int fd, const TScript* script, std::size_t index)
{
    TConnection c;
    c.Fd = fd;
    c.Index = index;
    // Each send must leave at once, or pieces would merge on the way.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    if (!script) {
        char buffer[4096];
        // The socket does not block, so this takes only what has already arrived; the failure is
        // recorded either way.
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        std::lock_guard lock(FMutex);
        if (n > 0)
            FRecords[index].Received.assign(buffer, static_cast<std::size_t>(n));
        FRecords[index].Failure = "unexpected connection: no script left for it";
        close(fd);
        return;
    }

    const std::vector<TScriptStep>& steps = script->Steps();
    std::size_t number = 0;
    for (const TScriptStep& step : steps) {
        // A step that closed the connection leaves c.Fd at -1, which ends the script just as a
        // failure does.
        if (!RunStep(c, step, ++number) || c.Fd < 0)
            break;
    }
    // Supplies the Close for a script without an ending step, numbered as if it stood in the
    // script.
    if (!c.Failed && c.Fd >= 0)
        RunStep(c, TScriptStep{TScriptStep::Close, {}, {}, 0, 0}, ++number);
    // Still open only after a failed step, since the closing steps set c.Fd to -1 when they
    // succeed.
    if (c.Fd >= 0)
        close(c.Fd);
    if (!c.Failed) {
        std::lock_guard lock(FMutex);
        FRecords[index].Completed = true;
    }
}

// Returns false only when the connection has failed and the reason is recorded. The number,
// counted from 1, serves just for that message.
bool TScriptedServer::RunStep(TConnection& c, const TScriptStep& step, std::size_t number)
{
    const std::string what = "step " + std::to_string(number) + " " + step.Name();
    switch (step.Kind) {
    case TScriptStep::ReadHeader:
        for (;;) {
            // Searches from Consumed again after each read, so an empty line split over two reads
            // is still found. Bytes behind it stay unconsumed for the next read step.
            const std::size_t end = HeaderEnd(c.Received, c.Consumed);
            if (end != std::string::npos) {
                c.Consumed = end;
                return true;
            }
            if (!ReadMore(c, FOptions.StepTimeoutMs, what.c_str()))
                return false;
        }
    case TScriptStep::ReadBytes:
        // Consumed never passes the size of Received, so the difference cannot wrap. If a 9-byte
        // header arrived together with 5 body bytes and Count is 8, 14 - 9 = 5 is too few and it
        // reads on. StepTimeoutMs applies to each wait, not to the whole step.
        while (c.Received.size() - c.Consumed < step.Count) {
            if (!ReadMore(c, FOptions.StepTimeoutMs, what.c_str()))
                return false;
        }
        c.Consumed += step.Count;
        return true;
    case TScriptStep::Send: {
        std::size_t from = 0;
        // One more turn than there are cuts, because the last piece runs to the end: cuts {16, 17}
        // of 21 bytes make to 16, 17 and 21. The pause comes before each piece but the first.
        for (std::size_t i = 0; i <= step.Cuts.size(); ++i) {
            const std::size_t to = i < step.Cuts.size() ? step.Cuts[i] : step.Bytes.size();
            if (i > 0 && !Sleep(step.Ms)) {
                Fail(c, what + ": server stopped");
                return false;
            }
            std::string why;
            // SendAll moves from forward even when it fails, so the message below gives the number
            // of bytes the kernel really took.
            if (!SendAll(c, step.Bytes, from, to, why)) {
                Fail(c, what + ": " + std::to_string(from) + " of " + std::to_string(step.Bytes.size())
                            + " bytes sent, then " + why);
                return false;
            }
            from = to;
        }
        return true;
    }
    case TScriptStep::Pause:
        if (!Sleep(step.Ms)) {
            Fail(c, what + ": server stopped");
            return false;
        }
        return true;
    case TScriptStep::Close:
        // Sends the FIN but leaves the reading side open for the drain. Closing with unread bytes
        // would make the kernel send a reset, which could cost the client the end of the response.
        shutdown(c.Fd, SHUT_WR);
        // The client's own close is its business: not waiting for it is no failure of ours.
        DrainUntilClosed(c, FOptions.StepTimeoutMs);
        close(c.Fd);
        c.Fd = -1;
        return true;
    case TScriptStep::Reset: {
        // On with zero seconds: close then sends RST and drops what is unsent.
        const linger hard{1, 0};
        setsockopt(c.Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(c.Fd);
        c.Fd = -1;
        return true;
    }
    case TScriptStep::HoldOpen: {
        const int limit = step.Ms > 0 ? step.Ms : FOptions.HoldLimitMs;
        if (!DrainUntilClosed(c, limit)) {
            Fail(c, what + ": " + (FStopping ? std::string("server stopped")
                                             : "the client did not close within " + std::to_string(limit) + " ms"));
            return false;
        }
        close(c.Fd);
        c.Fd = -1;
        return true;
    }
    }
    return false;
}

// Does one wait and at most one recv. True means "look again", not that bytes came, so callers
// must test their own condition in a loop; false means that the failure is already recorded.
bool TScriptedServer::ReadMore(TConnection& c, int timeoutMs, const char* what)
{
    const std::string have = " with " + std::to_string(c.Received.size() - c.Consumed) + " unconsumed bytes";
    switch (WaitFor(c.Fd, POLLIN, timeoutMs)) {
    case TWait::Stopping:
        Fail(c, std::string(what) + ": server stopped" + have);
        return false;
    case TWait::TimedOut:
        Fail(c, std::string(what) + ": nothing more for " + std::to_string(timeoutMs) + " ms" + have);
        return false;
    case TWait::Ready:
        break;
    }
    char buffer[1 << 16];
    const ssize_t n = recv(c.Fd, buffer, sizeof buffer, 0);
    if (n > 0) {
        c.Received.append(buffer, static_cast<std::size_t>(n));
        Record(c, buffer, static_cast<std::size_t>(n));
        return true;
    }
    // Saved at once, before another call can change errno; 0 stands for the orderly close.
    const int error = n < 0 ? errno : 0;
    if (error == EAGAIN || error == EINTR)
        return true;
    {
        // The block ends before Fail is called, because Fail locks FMutex itself.
        std::lock_guard lock(FMutex);
        FRecords[c.Index].ClientClosed = n == 0 || error == ECONNRESET;
    }
    Fail(c, std::string(what) + ": client " + (n == 0 ? std::string("closed") : std::string("connection: ") + std::strerror(error))
                + have);
    return false;
}

// Moves from on with each accepted part, up to to; an empty range succeeds without sending. On
// failure it only fills in why and leaves it to the caller to record it.
bool TScriptedServer::SendAll(TConnection& c, const std::string& bytes, std::size_t& from, std::size_t to,
                              std::string& why)
{
    while (from < to) {
        const ssize_t n = send(c.Fd, bytes.data() + from, to - from, MSG_NOSIGNAL);
        if (n > 0) {
            from += static_cast<std::size_t>(n);
            continue;
        }
        const int error = n < 0 ? errno : 0;
        if (error == EINTR)
            continue;
        if (error == EAGAIN) {
            // The limit starts anew each time the send buffer is full, so a slow client is fine as
            // long as it keeps reading.
            const TWait wait = WaitFor(c.Fd, POLLOUT, FOptions.StepTimeoutMs);
            if (wait == TWait::Ready)
                continue;
            why = wait == TWait::Stopping ? "server stopped"
                                          : "the client read nothing for " + std::to_string(FOptions.StepTimeoutMs) + " ms";
            return false;
        }
        if (error == EPIPE || error == ECONNRESET) {
            std::lock_guard lock(FMutex);
            FRecords[c.Index].ClientClosed = true;
        }
        why = std::string("the client went away: ") + std::strerror(error);
        return false;
    }
    return true;
}

// Reads and records whatever still comes, without consuming it. False means that time ran out or
// the server is stopping.
bool TScriptedServer::DrainUntilClosed(TConnection& c, int limitMs)
{
    const auto deadline = TClock::now() + std::chrono::milliseconds(limitMs);
    char buffer[1 << 16];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        // The limit covers the whole drain, so a client that keeps sending cannot prolong it.
        // Leaving at 0 or below also keeps a negative time-out, which means no limit, away from
        // WaitFor.
        if (left <= 0 || WaitFor(c.Fd, POLLIN, static_cast<int>(left)) != TWait::Ready)
            return false;
        const ssize_t n = recv(c.Fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            c.Received.append(buffer, static_cast<std::size_t>(n));
            Record(c, buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // Reached on an orderly close and on errors such as a reset; either way the client is
        // gone.
        std::lock_guard lock(FMutex);
        FRecords[c.Index].ClientClosed = true;
        return true;
    }
}

// A negative timeoutMs waits without limit, and a negative fd waits for the time or the stop
// alone. Stopping is tested before Ready, so a stop wins over bytes that are waiting.
TScriptedServer::TWait TScriptedServer::WaitFor(int fd, short events, int timeoutMs)
{
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (FStopping)
            return TWait::Stopping;
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        // The wake descriptor comes first, so leaving out fd is just a matter of passing a count
        // of 1.
        pollfd fds[2] = {{FListener.WakeFd(), POLLIN, 0}, {fd, events, 0}};
        const nfds_t count = fd >= 0 ? 2 : 1;
        // After EINTR revents still hold the zeros set above, so the code falls through to the
        // deadline test and polls again.
        if (poll(fds, count, wait) < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
        if (FStopping || fds[0].revents != 0)
            return TWait::Stopping;
        // Errors and hang-ups count as ready too; the recv or send that follows reports them.
        if (count == 2 && fds[1].revents != 0)
            return TWait::Ready;
        if (timeoutMs >= 0 && TClock::now() >= deadline)
            return TWait::TimedOut;
    }
}

bool TScriptedServer::Sleep(int ms)
{
    // Without a descriptor Ready cannot come back, so false always means that the server is
    // stopping.
    return WaitFor(-1, 0, ms) == TWait::TimedOut;
}

void TScriptedServer::Record(TConnection& c, const char* bytes, std::size_t n)
{
    {
        std::lock_guard lock(FMutex);
        FRecords[c.Index].Received.append(bytes, n);
    }
    // Wakes WaitForReceived after the lock is released, so the woken thread can take it at once.
    FChanged.notify_all();
}

void TScriptedServer::Fail(TConnection& c, const std::string& why)
{
    c.Failed = true;
    std::lock_guard lock(FMutex);
    // Keeps the first reason. The caller must not hold FMutex, which is locked here.
    if (FRecords[c.Index].Failure.empty())
        FRecords[c.Index].Failure = why;
}
