// THttpTunnel without a connection: the CONNECT request a proxy gets, and the
// verdict on the proxy's answer, line by line.
#include "HttpTunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The settings are filled by position: host, port, agent, user, password. An empty string means
// not set.
struct RequestCase {
    const char* why;
    THttpTunnel::TRequestSettings settings;
    std::string request;
};

TEST(TunnelRequest, NamesTheTargetAndCarriesOnlyWhatIsSet)
{
    const RequestCase cases[] = {
        {"no port: 443, no agent, no credentials",
         {"example.test", "", "", "", ""},
         "CONNECT example.test:443 HTTP/1.0\r\nHost: example.test:443\r\n\r\n"},
        {"a port of its own, an agent",
         {"[::1]", "8443", "Agent/1", "", ""},
         "CONNECT [::1]:8443 HTTP/1.0\r\nHost: [::1]:8443\r\nUser-Agent: Agent/1\r\n\r\n"},
        {"the proxy's credentials go to the proxy",
         {"h", "443", "", "ann", "pw"},
         "CONNECT h:443 HTTP/1.0\r\nHost: h:443\r\nProxy-Authorization: Basic YW5uOnB3\r\n\r\n"},
        {"a password alone is not sent", {"h", "", "", "", "pw"}, "CONNECT h:443 HTTP/1.0\r\nHost: h:443\r\n\r\n"},
    };
    // Whole requests are compared, so the order of the fields counts, and so does the absence of
    // those not set. Request is static and needs no tunnel that has begun.
    for (const RequestCase& c : cases)
        EXPECT_EQ(THttpTunnel::Request(c.settings), c.request) << c.why;
}

struct AnswerCase {
    const char* why;
    std::vector<std::string> lines; // the last one decides
    // Whether bytes had already arrived after the last line; for the earlier lines the test passes
    // false.
    bool bytesBehind;
    THttpTunnel::TVerdict verdict;
    std::string reason;
    // Stays 0 unless the proxy's refusal is to be shown as the request's own: 407 is, while 100
    // and 302 appear only in the reason.
    int status; // shown as the request's status
};

// googletest finds this by argument-dependent lookup and prints the case's description; without it
// a failure would show the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.why; }

class TunnelAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(TunnelAnswer, IsDecidedByItsStatusAtItsEnd)
{
    const AnswerCase& c = GetParam();
    THttpTunnel tunnel;
    tunnel.Begin();
    THttpTunnel::TStep step;
    for (size_t i = 0; i < c.lines.size(); ++i) {
        // With the lines {"HTTP/1.0 200 OK", ""} and bytesBehind true, the first call passes false
        // and must stay undecided; the second passes true and gets the refusal.
        step = tunnel.TakeLine(c.lines[i], i + 1 == c.lines.size() && c.bytesBehind);
        if (i + 1 < c.lines.size()) {
            ASSERT_EQ(step.Verdict, THttpTunnel::TVerdict::Undecided) << "line " << i;
        }
    }
    EXPECT_EQ(step.Verdict, c.verdict);
    EXPECT_EQ(step.Reason, c.reason);
    EXPECT_EQ(step.Status, c.status);
    // Only an open tunnel moves the phase on to the handshake. A refusal leaves it awaiting an
    // answer, so callers must go by the verdict and not by the phase.
    EXPECT_EQ(tunnel.Phase(), c.verdict == THttpTunnel::TVerdict::Open ? THttpTunnel::TPhase::Handshaking
                                                                      : THttpTunnel::TPhase::AwaitingAnswer);
}

using V = THttpTunnel::TVerdict;

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelAnswer,
    testing::Values(
        AnswerCase{"200 and the end", {"HTTP/1.1 200 Connection established", ""}, false, V::Open, "", 0},
        AnswerCase{"fields and blank lines before the status are passed over",
                   {"", "", "HTTP/1.0 299 Fine", "Proxy-Agent: x", ""}, false, V::Open, "", 0},
        AnswerCase{"the status line alone decides nothing", {"HTTP/1.0 200 OK"}, false, V::Undecided, "", 0},
        AnswerCase{"bytes behind the answer", {"HTTP/1.0 200 OK", ""}, true, V::Refused,
                   "the proxy sent data before the tunnel was open", 0},
        AnswerCase{"not HTTP", {"SSH-2.0-OpenSSH"}, false, V::Refused, "the proxy's answer to CONNECT is not HTTP", 0},
        AnswerCase{"no three digits", {"HTTP/1.0 20 OK"}, false, V::Refused,
                   "the proxy's answer to CONNECT is not HTTP", 0},
        AnswerCase{"a refusal shows the proxy's status",
                   {"HTTP/1.0 407 Proxy Authentication Required", "Proxy-Authenticate: Basic", ""}, false, V::Refused,
                   "the proxy refused the tunnel: 407 Proxy Authentication Required", 407},
        AnswerCase{"below 200 is no success", {"HTTP/1.1 100 Continue", ""}, false, V::Refused,
                   "the proxy refused the tunnel: 100 Continue", 0},
        AnswerCase{"a relocation is no success either", {"HTTP/1.0 302 Found", ""}, false, V::Refused,
                   "the proxy refused the tunnel: 302 Found", 0}));

TEST(TunnelPhase, ANewAnswerForgetsTheLastOne)
{
    THttpTunnel tunnel;
    EXPECT_FALSE(tunnel.AwaitingAnswer());
    tunnel.Begin();
    EXPECT_TRUE(tunnel.AwaitingAnswer());
    // This answer is abandoned before its empty line. If Begin kept the 403, the empty line
    // further down would end in a refusal and not in Open.
    tunnel.TakeLine("HTTP/1.0 403 Forbidden", false);
    tunnel.Begin();
    tunnel.TakeLine("HTTP/1.0 200 OK", false);
    EXPECT_EQ(tunnel.TakeLine("", false).Verdict, THttpTunnel::TVerdict::Open);
    EXPECT_FALSE(tunnel.AwaitingAnswer());
}

} // namespace
