// One connect to several addresses of a host, tried in turn with overlap: the
// next attempt starts when the one before has failed, or after a delay while
// it is still pending, and the first TCP connection to stand wins. Each
// attempt is a back end of its own; the winner's goes to the owner, the
// others are closed. Used by TWSocket::ConnectToAny, which keeps the socket's
// events; the race only decides which connection it gets.
#pragma once

#include "SocketAddress.h"
#include "SocketBackEnd.h"
#include "Timer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class TConnectRace {
public:
    // What the race reports, always from the loop, never inside Start. The
    // owner may destroy the race inside either call.
    class TOwner {
    public:
        // The first attempt that connected: its back end, which the owner
        // retargets to itself before it returns (its receiver until then is
        // gone), and its address.
        virtual void RaceWon(std::unique_ptr<TSocketBackEnd> back, const TIpAddress& address) = 0;
        // Every address failed: the error of the last one to fail.
        virtual void RaceLost(int error) = 0;

    protected:
        ~TOwner() = default;
    };

    // The order in which the addresses are tried: the first one's family,
    // then the other, alternating while both have addresses left, each family
    // in its own order. A host whose one family is broken costs at most one
    // attempt of it before the other family gets its turn.
    static std::vector<TIpAddress> TryOrder(const std::vector<TIpAddress>& addresses);

    // Nothing starts before Start. attemptDelayMs: how long a pending attempt
    // has before the next one starts beside it.
    TConnectRace(TOwner& owner, const std::vector<TIpAddress>& addresses, uint16_t port, int attemptDelayMs);
    // Closes every attempt still open, without a report.
    ~TConnectRace();
    TConnectRace(const TConnectRace&) = delete;
    TConnectRace& operator=(const TConnectRace&) = delete;

    // Starts the first attempt. A failure of any attempt, even one known
    // here, is reported from the loop.
    void Start();
    // The attempts started so far.
    int Tried() const { return static_cast<int>(Next); }

private:
    struct TAttempt;

    void StartNext();
    void AttemptDone(TAttempt* attempt, int error);

    TOwner& Owner;
    const std::vector<TIpAddress> Addresses; // in TryOrder
    const uint16_t Port;
    const int AttemptDelay;
    size_t Next = 0; // the next address to try
    std::vector<std::unique_ptr<TAttempt>> Pending;
    TTimer Delay;
};
