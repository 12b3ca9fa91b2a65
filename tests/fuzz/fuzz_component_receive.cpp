// Arbitrary bytes, arriving in arbitrary pieces, through the whole component:
// THttpCli's receive glue over its receiver (HandleDataAvailable) into the
// response reader (HandleHeaderLine, HandleDocumentData, the relocation
// rebuild, the failures). fuzz_receive_path covers the receiver itself; this
// one keeps the component's use of it under the fuzzer. Only the source of the
// received bytes is replaced: the pieces come from the input instead of a
// socket. It runs on our own loop, without Qt. No lookup and no connection
// is ever made.
//
// Input: one byte of switches (1 proxy, 2 HEAD, 4 a document stream, 8 the
// queue runs between pieces, 16 persistent connections), then pieces, each a length byte followed by its
// bytes. Length byte b gives b + 1 bytes below 250, and (b - 249) * 2048 bytes
// from 250 on, so that a piece can also fill the receive buffer.
#include "Application.h"
#include "THttpCli.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class TFuzzCli : public THttpCli {
public:
    // Starts a request as far as the connection, then stands where a connected
    // request waits for the response header.
    void Begin(bool viaProxy, bool head)
    {
        URL = "http://user:pw@host:8080/dir/setup.exe?q=1";
        if (viaProxy)
            Proxy = "proxy:3128";
        StartRequest(head ? THttpRequest::Head : THttpRequest::Get);
        EnterState(HttpState::Connected);
        LineHandler = &TFuzzCli::HandleHeaderLine;
        EnterState(HttpState::AwaitingHeader);
    }

    // One arrival: the socket calls the handler while data waits, and ends the
    // run when the handler raises; what was not read stays for the next arrival.
    void Arrive(const std::string& piece)
    {
        FWaiting += piece;
        for (int calls = 0; calls < 64 && !FWaiting.empty(); ++calls) {
            try {
                HandleDataAvailable(Socket.get(), 0);
            } catch (...) {
                break;
            }
        }
    }

    void End() { HandleSessionClosed(Socket.get(), 0); }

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

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Nothing here may ask a name server, whatever a location says.
    TWSocket::SetResolver([](const std::string&, std::string&) { return 11001; });
    Application::SetExceptionHandler([](std::exception_ptr) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t switches = data[0];
    size_t at = 1;

    TMemoryStream document;
    int lines = 0;
    {
        TFuzzCli cli;
        if (switches & 4)
            cli.ResponseStream = &document;
        cli.OnHeaderData = [&lines](THttpCli* s) { lines += static_cast<int>(s->ResponseHeader.back().size() & 1); };
        cli.OnCookie = [](THttpCli*, const std::string& d, bool& accept) { accept = d.empty(); };
        cli.OnDocData = [](THttpCli*, const void* b, int n) {
            if (n > 0 && !b)
                __builtin_trap();
        };
        cli.OnLineReceived = [&lines](THttpCli*, uint16_t) { ++lines; };
        cli.KeepAlive = (switches & 16) != 0;
        cli.Begin(switches & 1, switches & 2);

        while (at < size) {
            const uint8_t b = data[at++];
            const size_t want = b < 250 ? size_t(b) + 1 : size_t(b - 249) * 2048;
            const size_t n = std::min(want, size - at);
            cli.Arrive(std::string(reinterpret_cast<const char*>(data + at), n));
            at += n;
            // Now and then the queue runs, so that a request the reader ended
            // becomes Ready while bytes still arrive.
            if (switches & 8)
                Application::ProcessMessages();
        }
        cli.End();
        Application::ProcessMessages();
    }
    Application::ProcessMessages();
    return 0;
}
