// The CONNECT request and the reading of the proxy's answer.
#include "HttpTunnel.h"

#include "HttpHelpers.h"
#include "HttpResponseText.h"

#include <optional>

const char* const THttpTunnel::ClosedBeforeOpen = "the proxy closed the connection before the tunnel was open";

std::string THttpTunnel::Request(const TRequestSettings& S)
{
    const std::string authority = S.TargetHost + ":" + (S.Port.empty() ? "443" : S.Port);
    std::string request = "CONNECT " + authority + " HTTP/1.0\r\n";
    request += "Host: " + authority + "\r\n";
    if (!S.Agent.empty())
        request += "User-Agent: " + S.Agent + "\r\n";
    if (!S.ProxyUsername.empty())
        request += "Proxy-Authorization: Basic "
                   + EncodeText(EncodingMode::Base64Mode, S.ProxyUsername + ":" + S.ProxyPassword) + "\r\n";
    request += "\r\n";
    return request;
}

void THttpTunnel::Begin()
{
    *this = THttpTunnel{};
    FPhase = TPhase::AwaitingAnswer;
}

THttpTunnel::TStep THttpTunnel::TakeLine(const std::string& Line, bool BytesBehind)
{
    TStep step;
    if (!Line.empty()) {
        // The status line first; the proxy's other fields say nothing we need.
        if (FLines++ == 0) {
            const std::optional<THttpStatus> status = ReadTunnelStatusLine(Line);
            if (!status) {
                step.Verdict = TVerdict::Refused;
                step.Reason = "the proxy's answer to CONNECT is not HTTP";
                return step;
            }
            FStatus = status->Code;
            FReason = status->Reason;
        }
        return step;
    }
    if (FLines == 0)
        return step; // blank lines before the status line are tolerated, as in a response

    if (FStatus < 200 || FStatus > 299) {
        // The proxy's own refusal, as it gave it; an answer below 400 that is
        // no success still must not pass for one.
        step.Verdict = TVerdict::Refused;
        step.Reason = "the proxy refused the tunnel: " + std::to_string(FStatus) + " " + FReason;
        if (FStatus >= 400) {
            step.Status = FStatus;
            step.StatusReason = FReason;
        }
        return step;
    }
    if (BytesBehind) {
        // TLS is ours to start: bytes before our hello cannot be the server's.
        step.Verdict = TVerdict::Refused;
        step.Reason = "the proxy sent data before the tunnel was open";
        return step;
    }
    FPhase = TPhase::Handshaking;
    step.Verdict = TVerdict::Open;
    return step;
}
