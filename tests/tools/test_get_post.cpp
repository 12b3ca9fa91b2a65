// tavelk-get -d @FILE when the file fails: a read error halfway through the
// data is the request's failure, with the system's reason, and never the end
// of the data (which would send the body short under a Content-Length that
// promises more, and leave the server waiting until somebody's time runs
// out); a file that cannot be opened says why.
#include "Application.h"
#include "Exception.h"
#include "TFdStream.h"
#include "THttpCli.h"

#include "support/TScriptedServer.h"
#include "support/TTempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A file whose reads fail once failAfter bytes have been read, as a failing
// disk's do: its descriptor is then made a directory's, so the file stream's
// next read meets the system's own error (EISDIR).
class TFileFailingHalfway : public TFileStream {
public:
    TFileFailingHalfway(const std::string& name, const std::string& dir, int64_t failAfter)
        : TFileStream(name, TFileMode::OpenRead), FDir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          FLeft(failAfter)
    {
    }
    ~TFileFailingHalfway() override { ::close(FDir); }

    int64_t Read(void* buffer, int64_t count) override
    {
        if (FLeft == 0 && ::dup2(FDir, Handle()) < 0)
            return -1;
        const int64_t n = TFileStream::Read(buffer, FLeft > 0 ? std::min(count, FLeft) : count);
        FLeft = std::max<int64_t>(0, FLeft - n);
        return n;
    }

private:
    int FDir;
    int64_t FLeft;
};

// A stream of data to post that raises the system's read error after
// failAfter bytes, as the streams over a file or a descriptor do.
class TStreamFailingHalfway : public TStream {
public:
    TStreamFailingHalfway(int64_t size, int64_t failAfter) : FSize(size), FLeft(failAfter) {}

    int64_t Read(void* buffer, int64_t count) override
    {
        if (FLeft == 0)
            throw EReadError("Stream read error", std::strerror(EIO));
        const int64_t n = std::min({count, FLeft, FSize - FPos});
        std::memset(buffer, 'd', static_cast<size_t>(n));
        FPos += n;
        FLeft -= n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        FPos = origin == TSeekOrigin::Beginning ? offset : origin == TSeekOrigin::Current ? FPos + offset : FSize + offset;
        return FPos;
    }

private:
    int64_t FSize;
    int64_t FLeft;
    int64_t FPos = 0;
};

struct TPostResult {
    int Done = 0;                      // OnRequestDone calls
    std::vector<std::string> Escaped;  // exceptions that reached the application
    int StatusCode = 0;
    std::string ReasonPhrase;
    int64_t DocumentBytes = 0;
    TConnectionRecord Record;          // what the server saw
    bool Connected = false;
};

// POSTs data of the given size to a loopback server that reads all of it
// before it answers (and gives up after 3 s without a byte).
TPostResult PostTo(TStream& data, int64_t size)
{
    TScriptedServerOptions options;
    options.StepTimeoutMs = 3000;
    TScriptedServer server(TScript()
                               .ReadHeader()
                               .ReadBytes(static_cast<size_t>(size))
                               .Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")
                               .Close(),
                           options);
    TPostResult r;
    THttpCli cli;
    cli.URL = server.Url("/upload");
    cli.PostStream = &data;
    cli.Timeout = 20;
    TMemoryStream document;
    cli.ResponseStream = &document;
    cli.OnRequestDone = [&](THttpCli*, THttpRequest, uint16_t) { ++r.Done; };
    Application::SetExceptionHandler([&](std::exception_ptr e) { r.Escaped.push_back(Application::ExceptionMessage(e)); });
    cli.StartRequest(THttpRequest::Post);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (r.Done == 0 && std::chrono::steady_clock::now() < until) {
        Application::ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A second end would come within a few passes of the loop.
    for (int i = 0; i < 50; ++i) {
        Application::ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Application::SetExceptionHandler(nullptr);
    r.StatusCode = cli.StatusCode;
    r.ReasonPhrase = cli.ReasonPhrase;
    r.DocumentBytes = document.Size();
    r.Connected = server.WaitForConnections(1);
    if (r.Connected)
        r.Record = server.Connections().at(0);
    return r;
}

// The request ends once, with the read error's reason; the client closes the
// connection (the server does not give up waiting for the bytes the header
// promised) and sends no byte it did not read.
void ExpectFailedWith(const TPostResult& r, int64_t size, int64_t sent, const std::string& reason)
{
    EXPECT_EQ(r.Done, 1);
    EXPECT_TRUE(r.Escaped.empty()) << r.Escaped.front();
    EXPECT_EQ(r.StatusCode, 404);
    EXPECT_EQ(r.ReasonPhrase, "Stream read error: " + reason);
    EXPECT_EQ(r.DocumentBytes, 0);
    ASSERT_TRUE(r.Connected);
    EXPECT_TRUE(r.Record.ClientClosed) << r.Record.Failure;
    // A failure at the first block may close the connection before the
    // header has left.
    const size_t header = r.Record.Received.find("\r\n\r\n");
    if (sent == 0 && header == std::string::npos)
        return;
    ASSERT_NE(header, std::string::npos) << r.Record.Received.size();
    EXPECT_NE(r.Record.Received.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
    EXPECT_EQ(static_cast<int64_t>(r.Record.Received.size() - header - 4), sent);
}

TEST(PostedData, AReadErrorFailsTheRequestOnceWithItsReason)
{
    // At the first block (sent inside the connection's handler) and at a
    // later one (sent once the earlier blocks have gone).
    for (const int64_t failAfter : {int64_t(0), int64_t(64 * 1024)}) {
        SCOPED_TRACE(failAfter);
        const int64_t size = 256 * 1024;
        TStreamFailingHalfway data(size, failAfter);
        ExpectFailedWith(PostTo(data, size), size, failAfter, std::strerror(EIO));
    }
}

TEST(PostedData, AFileThatFailsHalfwayFailsTheRequestWithTheDisksReason)
{
    TTempDir dir;
    const int64_t size = 256 * 1024;
    const std::string name = dir.File("data.bin");
    WriteRandomTestFile(name, static_cast<uint64_t>(size));
    TFileFailingHalfway data(name, dir.Path(), 64 * 1024);
    ExpectFailedWith(PostTo(data, size), size, 64 * 1024, std::strerror(EISDIR));
}

// The streams over a file or a descriptor: a failed read or open raises the
// system's reason, a failed read never looks like the end.
TEST(PostedFile, StreamsRaiseTheSystemsReason)
{
    TTempDir dir;
    const int fd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char block[16];
    TFdStream fdStream(fd);
    try {
        fdStream.Read(block, sizeof block);
        ADD_FAILURE() << "a descriptor's read error looked like its end";
    } catch (const EReadError& e) {
        EXPECT_EQ(e.SystemReason, std::strerror(EISDIR));
    }
    ::close(fd);

    TFileStream dirAsFile(dir.Path(), TFileMode::OpenRead);
    try {
        dirAsFile.Read(block, sizeof block);
        ADD_FAILURE() << "a file's read error looked like its end";
    } catch (const EReadError& e) {
        EXPECT_EQ(e.SystemReason, std::strerror(EISDIR));
    }

    const std::string missing = dir.File("missing.txt");
    try {
        TFileStream absent(missing, TFileMode::OpenRead);
        ADD_FAILURE() << "a missing file opened";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message, "Cannot open file " + missing);
        EXPECT_EQ(e.SystemReason, std::strerror(ENOENT));
    }
}

} // namespace
