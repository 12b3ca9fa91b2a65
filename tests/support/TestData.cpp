// Test documents. The generator is splitmix64: tiny, fast, and fixed by its
// definition, unlike the standard distributions.
#include "TestData.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// Produces repeatable bytes and text pages and moves whole files between memory and disk. Random
// data in memory and random data on disk draw on the same byte source, so one seed gives the same
// bytes either way. Writing goes through a small owner of a file descriptor: open, write as often
// as needed, then finish, the step that reports a failing close.
class TByteSource {
public:
    explicit TByteSource(std::uint64_t seed) : FState(seed) {}

    void Fill(char* out, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            // Unused bytes of a word are kept between calls, so filling 3 bytes and then 5 gives
            // the same stream as filling 8 at once.
            if (FLeft == 0) {
                FWord = Next();
                FLeft = 8;
            }
            // Shifting out the low byte first keeps the output independent of the machine's byte
            // order.
            out[i] = static_cast<char>(FWord & 0xff);
            FWord >>= 8;
            --FLeft;
        }
    }

private:
    std::uint64_t Next()
    {
        std::uint64_t z = (FState += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    std::uint64_t FState;
    std::uint64_t FWord = 0;
    int FLeft = 0;
};

class TFileWriter {
public:
    explicit TFileWriter(const std::string& path)
    {
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        if (!parent.empty())
            std::filesystem::create_directories(parent);
        FFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (FFd < 0)
            throw std::system_error(errno, std::generic_category(), "open " + path);
        // The umask must not hide the file from a server running as another user.
        fchmod(FFd, 0644);
        FPath = path;
    }
    ~TFileWriter()
    {
        if (FFd >= 0)
            close(FFd);
    }
    TFileWriter(const TFileWriter&) = delete;
    TFileWriter& operator=(const TFileWriter&) = delete;

    void Write(const char* data, std::size_t n)
    {
        while (n > 0) {
            const ssize_t done = write(FFd, data, n);
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0)
                throw std::system_error(errno, std::generic_category(), "write " + FPath);
            data += done;
            n -= static_cast<std::size_t>(done);
        }
    }

    void Finish()
    {
        const int fd = FFd;
        // Given up before close, so that the destructor doesn't close the same number again when
        // the throw below unwinds.
        FFd = -1;
        if (close(fd) != 0)
            throw std::system_error(errno, std::generic_category(), "close " + FPath);
    }

private:
    int FFd = -1;
    std::string FPath;
};

} // namespace

std::string RandomTestBytes(std::size_t n, std::uint64_t seed)
{
    std::string bytes(n, '\0');
    TByteSource(seed).Fill(bytes.data(), n);
    return bytes;
}

std::string TextPageOfSize(std::size_t n)
{
    static const std::string head = "<html><body>\n";
    static const std::string tail = "</body></html>\n";
    std::string page;
    page.reserve(n);
    const bool framed = n >= head.size() + tail.size();
    if (framed)
        page = head;
    // The head has 13 bytes and the tail 15, so pages under 28 bytes go unframed. For n = 100 the
    // body ends at 85.
    const std::size_t bodyEnd = framed ? n - tail.size() : n;
    std::size_t line = 0;
    while (page.size() < bodyEnd) {
        std::string text = "line " + std::to_string(++line) + " of a test page\n";
        text.resize(std::min(text.size(), bodyEnd - page.size()));
        page += text;
    }
    if (framed)
        page += tail;
    return page;
}

void WriteTestFile(const std::string& path, std::string_view bytes)
{
    TFileWriter file(path);
    file.Write(bytes.data(), bytes.size());
    file.Finish();
}

void WriteRandomTestFile(const std::string& path, std::uint64_t n, std::uint64_t seed)
{
    TFileWriter file(path);
    TByteSource source(seed);
    std::string chunk(1 << 16, '\0');
    while (n > 0) {
        // Compared in 64 bits before narrowing. 100000 bytes go out as 65536 and then 34464.
        const std::size_t piece = n < chunk.size() ? static_cast<std::size_t>(n) : chunk.size();
        source.Fill(chunk.data(), piece);
        file.Write(chunk.data(), piece);
        n -= piece;
    }
    file.Finish();
}

std::string ReadTestFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path);
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            close(fd);
            throw std::system_error(error, std::generic_category(), "read " + path);
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return bytes;
}
