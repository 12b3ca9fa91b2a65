// The attempts of a connect to several addresses (ConnectRace.h). An attempt
// is a back end with a small receiver of its own; it watches nothing but the
// connect's outcome, so the only reports it meets are ConnectDone and its own
// posted failure. Each report may end the race (the owner may destroy it), so
// nothing of the race or the attempt is touched after the owner is called.
#include "ConnectRace.h"

#include <algorithm>
#include <utility>

namespace {

// What an attempt posts to itself: its failure, known when it was opened.
constexpr int FailedAtOnce = 1;

} // namespace

struct TConnectRace::TAttempt final : TSocketBackEnd::TEvents {
    TAttempt(TConnectRace& race, const TIpAddress& address)
        : Race(race), Address(address), Back(TSocketBackEnd::Create(*this))
    {
    }

    // Opens the socket; a failure known at once is reported from the loop,
    // as any other.
    void Open(uint16_t port)
    {
        const TSocketBackEnd::TOpened opened = Back->Open(Address, port);
        Error = opened.Error != 0 ? opened.Error : opened.ConnectError;
        if (Error != 0)
            Back->Post(0, FailedAtOnce);
    }

    void ConnectDone(int error) override
    {
        if (Error == 0)
            Race.AttemptDone(this, error);
    }
    void Posted(unsigned, int what) override
    {
        if (what == FailedAtOnce)
            Race.AttemptDone(this, Error);
    }
    // Nothing else is watched before the connection stands, and the winner
    // reports to its new owner from then on.
    void Readable() override {}
    void Writable() override {}
    void PeerClosed(int) override {}

    TConnectRace& Race;
    const TIpAddress Address;
    std::unique_ptr<TSocketBackEnd> Back;
    int Error = 0; // the failure known when it was opened
};

std::vector<TIpAddress> TConnectRace::TryOrder(const std::vector<TIpAddress>& addresses)
{
    if (addresses.empty())
        return {};
    const TIpAddress::TFamily first = addresses.front().Family;
    std::vector<TIpAddress> firsts;
    std::vector<TIpAddress> others;
    for (const TIpAddress& address : addresses)
        (address.Family == first ? firsts : others).push_back(address);
    std::vector<TIpAddress> order;
    for (size_t i = 0; i < std::max(firsts.size(), others.size()); ++i) {
        if (i < firsts.size())
            order.push_back(firsts[i]);
        if (i < others.size())
            order.push_back(others[i]);
    }
    return order;
}

TConnectRace::TConnectRace(TOwner& owner, const std::vector<TIpAddress>& addresses, uint16_t port,
                           int attemptDelayMs)
    : Owner(owner), Addresses(TryOrder(addresses)), Port(port), AttemptDelay(std::max(attemptDelayMs, 0)),
      Delay([this] { StartNext(); })
{
}

TConnectRace::~TConnectRace() = default; // the attempts' back ends close as they go

void TConnectRace::Start() { StartNext(); }

void TConnectRace::StartNext()
{
    Delay.Stop();
    if (Next >= Addresses.size())
        return;
    auto attempt = std::make_unique<TAttempt>(*this, Addresses[Next]);
    ++Next;
    TAttempt& started = *attempt;
    Pending.push_back(std::move(attempt));
    started.Open(Port);
    // The next one joins this one after the delay, unless it fails first.
    if (Next < Addresses.size())
        Delay.Start(AttemptDelay);
}

void TConnectRace::AttemptDone(TAttempt* attempt, int error)
{
    const auto found = std::find_if(Pending.begin(), Pending.end(), [&](const auto& a) { return a.get() == attempt; });
    if (found == Pending.end())
        return;
    if (error == 0) {
        // The winner: the others close, and the race is over.
        Delay.Stop();
        std::unique_ptr<TSocketBackEnd> back = std::move(attempt->Back);
        const TIpAddress address = attempt->Address;
        Pending.clear();
        Owner.RaceWon(std::move(back), address);
        return;
    }
    // Destroyed inside its own report: the back ends allow that.
    Pending.erase(found);
    if (Next < Addresses.size()) {
        StartNext(); // a failure hands on at once
        return;
    }
    if (Pending.empty())
        Owner.RaceLost(error);
}
