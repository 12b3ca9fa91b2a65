#include "THttpConnectionPool.h"

#include "NotifyWindow.h"
#include "TWSocket.h"
#include "Timer.h"

#include <algorithm>
#include <climits>

struct THttpConnectionPool::TIdle {
    std::string Key;
    std::unique_ptr<TWSocket> Socket;
    std::chrono::steady_clock::time_point Since;
    bool Dead = false; // closed; waits for the sweep to be destroyed
};

THttpConnectionPool::THttpConnectionPool() : THttpConnectionPool(TLimits{}) {}

THttpConnectionPool::THttpConnectionPool(TLimits Limits) : FLimits(Limits)
{
    FSweeper = std::make_unique<TNotifyWindow>([this](unsigned) {
        FSweepPosted = false;
        Sweep();
    });
    FTimer = std::make_unique<TTimer>([this] {
        const auto now = std::chrono::steady_clock::now();
        for (const auto& entry : FIdle)
            if (!entry->Dead && now - entry->Since >= std::chrono::seconds(FLimits.IdleSeconds))
                Drop(entry.get());
        Sweep();
    });
}

THttpConnectionPool::~THttpConnectionPool()
{
    FTimer.reset();
    CloseIdle();
}

int THttpConnectionPool::IdleCount() const
{
    return static_cast<int>(std::count_if(FIdle.begin(), FIdle.end(), [](const auto& e) { return !e->Dead; }));
}

void THttpConnectionPool::CloseIdle()
{
    for (const auto& entry : FIdle)
        Drop(entry.get());
    Sweep();
}

std::unique_ptr<TWSocket> THttpConnectionPool::Take(const std::string& Key)
{
    // The one kept last: the least likely to have been closed by its server.
    for (auto it = FIdle.rbegin(); it != FIdle.rend(); ++it) {
        TIdle& entry = **it;
        if (entry.Dead || entry.Key != Key)
            continue;
        std::unique_ptr<TWSocket> socket = std::move(entry.Socket);
        socket->OnDataAvailable = nullptr;
        socket->OnSessionClosed = nullptr;
        FIdle.erase(std::next(it).base());
        ++FBusy;
        ArmTimer();
        return socket;
    }
    return nullptr;
}

void THttpConnectionPool::Opening()
{
    if (FLimits.MaxConnections > 0 && OpenCount() >= FLimits.MaxConnections) {
        for (const auto& entry : FIdle)
            if (!entry->Dead) {
                Drop(entry.get());
                break;
            }
    }
    ++FBusy;
}

void THttpConnectionPool::Closed()
{
    if (FBusy > 0)
        --FBusy;
}

void THttpConnectionPool::Keep(const std::string& Key, std::unique_ptr<TWSocket> Socket)
{
    Closed();
    const int sameOrigin = static_cast<int>(
        std::count_if(FIdle.begin(), FIdle.end(), [&](const auto& e) { return !e->Dead && e->Key == Key; }));
    if (FLimits.MaxIdlePerOrigin <= 0 || FLimits.IdleSeconds <= 0
        || (FLimits.MaxConnections > 0 && OpenCount() >= FLimits.MaxConnections)) {
        Socket->OnDataAvailable = nullptr;
        Socket->OnSessionClosed = nullptr;
        Socket->Close();
        return;
    }
    if (sameOrigin >= FLimits.MaxIdlePerOrigin) {
        // The oldest of the origin makes room for the fresher one.
        for (const auto& entry : FIdle)
            if (!entry->Dead && entry->Key == Key) {
                Drop(entry.get());
                break;
            }
    }
    auto entry = std::make_unique<TIdle>();
    entry->Key = Key;
    entry->Socket = std::move(Socket);
    entry->Since = std::chrono::steady_clock::now();
    TIdle* raw = entry.get();
    // The component that used it may be gone before it is taken up again:
    // none of its handlers may stay bound.
    raw->Socket->OnSessionConnected = nullptr;
    raw->Socket->OnDataSent = nullptr;
    raw->Socket->OnDnsLookupDone = nullptr;
    raw->Socket->OnBgException = nullptr;
    // Nothing may arrive on an idle connection: bytes are a server talking
    // out of turn, and the end of the stream is its close. Either way the
    // connection can carry no further request.
    raw->Socket->OnDataAvailable = [this, raw](TWSocket*, uint16_t) { Drop(raw); };
    raw->Socket->OnSessionClosed = [this, raw](TWSocket*, uint16_t) { Drop(raw); };
    FIdle.push_back(std::move(entry));
    ArmTimer();
}

void THttpConnectionPool::Drop(TIdle* Entry)
{
    if (Entry->Dead)
        return;
    Entry->Dead = true;
    Entry->Socket->OnDataAvailable = nullptr;
    Entry->Socket->OnSessionClosed = nullptr;
    Entry->Socket->Close();
    // Destroyed from the loop: this may run inside the socket's own event.
    if (!FSweepPosted) {
        FSweepPosted = true;
        FSweeper->Post(1);
    }
}

void THttpConnectionPool::Sweep()
{
    if (FSweepPosted)
        return; // the posted sweep comes; a socket in its event may still be on the stack
    std::erase_if(FIdle, [](const auto& e) { return e->Dead; });
    ArmTimer();
}

void THttpConnectionPool::ArmTimer()
{
    if (!FTimer)
        return;
    const auto oldest = std::find_if(FIdle.begin(), FIdle.end(), [](const auto& e) { return !e->Dead; });
    if (oldest == FIdle.end()) {
        FTimer->Stop();
        return;
    }
    const auto due = (*oldest)->Since + std::chrono::seconds(FLimits.IdleSeconds);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    FTimer->Start(static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, INT_MAX)));
}
