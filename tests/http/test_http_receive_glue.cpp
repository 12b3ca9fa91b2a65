// THttpCli over its receiver, without a network: the bytes a socket would
// hand over come from the test, arriving as the test cuts them, and the
// component's events show what became of them. What matters here is where a
// handler that raises leaves the bytes behind it.
#include "Application.h"
#include "THttpCli.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Stands where a connected request waits for its response header; Arrive
// plays the socket: it offers the bytes while some wait and the handler
// reads, and an exception from the handler ends that run, as the socket
// absorbs it.
class TProbe : public THttpCli {
public:
    TProbe()
    {
        URL = "http://127.0.0.1:9/doc";
        ResponseStream = &Document;
        StartRequest(THttpRequest::Get);
        EnterState(HttpState::Connected);
        LineHandler = &TProbe::HandleHeaderLine;
        EnterState(HttpState::AwaitingHeader);
    }

    ~TProbe() override
    {
        for (int i = 0; i < 10; ++i)
            Application::ProcessMessages();
    }

    void Arrive(const std::string& Bytes)
    {
        FWaiting += Bytes;
        for (int run = 0; run < 64 && !FWaiting.empty(); ++run) {
            try {
                HandleDataAvailable(Socket.get(), 0);
            } catch (const std::exception& e) {
                Raised.push_back(e.what());
                break;
            }
        }
    }

    void End() { HandleSessionClosed(Socket.get(), 0); }

    std::string Doc() { return std::string(Document.Memory(), static_cast<size_t>(Document.Size())); }

    TMemoryStream Document;
    Strings Raised;

protected:
    int ReceiveData(void* Buffer, int Size) override
    {
        if (FWaiting.empty())
            return -1;
        const size_t n = std::min(FWaiting.size(), static_cast<size_t>(Size));
        FWaiting.copy(static_cast<char*>(Buffer), n);
        FWaiting.erase(0, n);
        return static_cast<int>(n);
    }

    void StartConnection() override {}

private:
    std::string FWaiting;
};

// A handler that raises once, at its first call, and then lets everything pass.
template <typename... TArgs>
std::function<void(THttpCli*, TArgs...)> RaisingOnce(int& Calls)
{
    return [&Calls](THttpCli*, TArgs...) {
        if (Calls++ == 0)
            throw Exception("handler failed");
    };
}

TEST(ReceiveGlue, ADocumentHandlerThatRaisesCostsNoByteTwice)
{
    // The block whose handler raised has gone to the stream already; the
    // next arrival must not bring it again.
    TProbe http;
    int calls = 0;
    http.OnDocData = RaisingOnce<const void*, int>(calls);
    http.Arrive("HTTP/1.0 200 OK\r\n\r\nfirst");
    http.Arrive("second");
    http.End();
    EXPECT_EQ(http.Doc(), "firstsecond");
    EXPECT_EQ(http.Raised, Strings{"handler failed"});
    EXPECT_EQ(http.ReceivedCount, 11);
}

TEST(ReceiveGlue, AHeaderEndHandlerThatRaisesLeavesTheBodyAsItCame)
{
    // What arrived behind the header is body, line ends and all, even when
    // the handler of the header's end fails.
    struct Case {
        const char* why;
        std::string response;
        std::string document;
    } const cases[] = {
        {"after a header", "HTTP/1.0 200 OK\r\n\r\nab\r\ncd\nef", "ab\r\ncd\nef"},
        {"without a header", "<html>\r\nab\r\ncd", "<html>\r\nab\r\ncd"},
    };
    for (const Case& c : cases) {
        TProbe http;
        int calls = 0;
        http.OnHeaderEnd = RaisingOnce<>(calls);
        http.Arrive(c.response);
        http.End();
        EXPECT_EQ(http.Doc(), c.document) << c.why;
        EXPECT_EQ(http.Raised, Strings{"handler failed"}) << c.why;
    }
}

TEST(ReceiveGlue, ALineWhoseHandlerRaisesCostsOnlyThatLine)
{
    // The number of the status line is no number: the fields behind it and
    // the body still arrive, and the error is raised after them.
    TProbe http;
    http.Arrive("HTTP/1.0 2x0 OK\r\nContent-Type: text/plain\r\n\r\nbody");
    http.End();
    EXPECT_EQ(http.ResponseHeader, (Strings{"HTTP/1.0 2x0 OK", "Content-Type: text/plain"}));
    EXPECT_EQ(http.ContentType, "text/plain");
    EXPECT_EQ(http.Doc(), "body");
    EXPECT_EQ(http.Raised.size(), 1u);
}

} // namespace
