// A plain blocking TCP client for tests that need to see exactly what a
// server sends, how the connection ends, or to talk HTTP without the client
// under test. Every wait is bounded.
//
//   TRawClient c("127.0.0.1", port);
//   c.Send("GET / HTTP/1.0\r\n\r\n");
//   TReadResult r = c.ReadAll();            // until the server closes
//   EXPECT_EQ(r.End, TReadEnd::Closed);
//   TRawResponse resp = TRawResponse::Parse(r.Bytes);
//
//   TRawResponse page = HttpGet10(nginx.Port(), "/small.html");   // 127.0.0.1
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class TReadEnd {
    Data,      // ReadSome: bytes arrived, the connection is still open
    Closed,    // the peer closed in order (FIN)
    Reset,     // the peer reset the connection (ECONNRESET)
    TimedOut,  // nothing more within the time limit
    Error,     // another error; see Errno
};

struct TReadResult {
    std::string Bytes;
    TReadEnd End = TReadEnd::TimedOut;
    int Errno = 0;
};

const char* ReadEndName(TReadEnd end);

class TRawClient {
public:
    // Connects to host (a numeric loopback address) and port; throws
    // std::system_error with the connect's errno when it fails.
    TRawClient(const std::string& host, std::uint16_t port, int timeoutMs = 5000);
    ~TRawClient();
    TRawClient(const TRawClient&) = delete;
    TRawClient& operator=(const TRawClient&) = delete;

    // Connects and returns 0, or the errno of the failure (ECONNREFUSED, ...).
    static int ConnectError(const std::string& host, std::uint16_t port, int timeoutMs = 5000);

    void Send(std::string_view bytes);
    // Half-close: the server sees the end of the request stream.
    void ShutdownWrite();
    // Waits up to timeoutMs for at least one byte and returns what one read gives.
    TReadResult ReadSome(int timeoutMs = 5000);
    // Reads until the peer closes or resets, or until timeoutMs have passed.
    TReadResult ReadAll(int timeoutMs = 5000);
    // Ends the connection with a reset instead of an orderly close.
    void Reset();
    void Close();
    int Fd() const { return FFd; }

private:
    int FFd = -1;
};

// A response split at its header end, for asserting on real servers' answers.
struct TRawResponse {
    std::string Raw;
    std::string Header;      // status line and fields, up to and without the empty line
    std::string Body;
    std::string StatusLine;
    int Status = 0;
    bool Complete = false;   // an empty line ended the header

    static TRawResponse Parse(const std::string& raw);
    // The value of the first field with this name (any letter case), without
    // surrounding blanks; empty when missing.
    std::string Field(std::string_view name) const;
};

// Sends request to 127.0.0.1:port and reads until the server closes.
TRawResponse HttpExchange(std::uint16_t port, const std::string& request, int timeoutMs = 10000);
// "GET path HTTP/1.0" with a Host field, as an HTTP/1.0 client sends it.
TRawResponse HttpGet10(std::uint16_t port, const std::string& path, int timeoutMs = 10000);
