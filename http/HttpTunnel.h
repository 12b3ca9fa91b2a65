// The CONNECT tunnel through a proxy for an https target, as a value: the
// request that asks the proxy for it, and the reading of the proxy's answer,
// line by line, to the verdict: open (TLS may start inside), refused, or not
// yet decided. No I/O: the component sends the request, hands over each line
// its receive path cuts, and acts on the verdict.
#pragma once

#include <cstdint>
#include <string>

class THttpTunnel {
public:
    enum class TPhase : uint8_t {
        None,           // no tunnel, or the tunnel is up
        AwaitingAnswer, // CONNECT sent; the lines are the proxy's
        Handshaking,    // the proxy said yes; TLS is being set up inside
    };

    // What the CONNECT names and carries. Port empty: 443.
    struct TRequestSettings {
        std::string TargetHost;
        std::string Port;
        std::string Agent;
        std::string ProxyUsername;
        std::string ProxyPassword;
    };
    // The whole CONNECT request, the empty line that ends it included. The
    // caller has refused control bytes in the target already.
    static std::string Request(const TRequestSettings& S);

    enum class TVerdict : uint8_t {
        Undecided, // more lines to come
        Open,      // the proxy said yes and nothing followed its answer: start TLS now
        Refused,   // the request fails with Reason
    };
    struct TStep {
        TVerdict Verdict = TVerdict::Undecided;
        std::string Reason; // why it was refused
        // A refusal with the proxy's own status of 400 or more: the request
        // shows that status and reason, as a response of the proxy's.
        int Status = 0;
        std::string StatusReason;
    };

    // Starts reading a proxy's answer: the CONNECT has been sent.
    void Begin();
    // One line of the answer, without its line end. BytesBehind: more bytes
    // arrived behind this line, which before our TLS hello cannot be the
    // server's. An Open verdict moves to Handshaking.
    TStep TakeLine(const std::string& Line, bool BytesBehind);
    // Whether the proxy's answer is still awaited (lines go to TakeLine).
    bool AwaitingAnswer() const { return FPhase == TPhase::AwaitingAnswer; }
    TPhase Phase() const { return FPhase; }

    // Why a request fails whose proxy closed before its answer was complete.
    static const char* const ClosedBeforeOpen;

private:
    TPhase FPhase = TPhase::None;
    int FLines = 0; // lines of the proxy's answer so far
    int FStatus = 0;
    std::string FReason;
};
