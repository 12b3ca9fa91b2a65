// Plain read/write/lseek with the retries a descriptor of unknown kind needs.
#include "TFdStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// The C runtime's descriptors, in binary mode (standard output is switched to
// it in main, a replacement's file is opened in it), so that no CR is added to
// a document's bytes. They always block: there is nothing to wait for.
constexpr size_t MaxBlock = size_t(1) << 30;
ssize_t FdRead(int fd, void* buffer, size_t count)
{
    return ::_read(fd, buffer, static_cast<unsigned>(std::min(count, MaxBlock)));
}
ssize_t FdWrite(int fd, const void* buffer, size_t count)
{
    return ::_write(fd, buffer, static_cast<unsigned>(std::min(count, MaxBlock)));
}
int64_t FdSeek(int fd, int64_t offset, int whence)
{
    return ::_lseeki64(fd, offset, whence);
}
void FdWait(int, bool) {}
#else
ssize_t FdRead(int fd, void* buffer, size_t count)
{
    return ::read(fd, buffer, count);
}
ssize_t FdWrite(int fd, const void* buffer, size_t count)
{
    return ::write(fd, buffer, count);
}
int64_t FdSeek(int fd, int64_t offset, int whence)
{
    return ::lseek(fd, offset, whence);
}
// Waits until a non-blocking descriptor takes (or gives) data.
void FdWait(int fd, bool output)
{
    pollfd p{fd, static_cast<short>(output ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, -1);
}
#endif

} // namespace

// The buffer grows as blocks come, up to its size: a small document costs
// its own size, not the whole buffer (with -Z, many are written at once).
TFdStream::TFdStream(int fd, int64_t bufferSize)
    : Fd(fd), FBufferSize(bufferSize)
{
}

int64_t TFdStream::Read(void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    for (;;) {
        const ssize_t n = FdRead(Fd, buffer, static_cast<size_t>(count));
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            FdWait(Fd, false);
            continue;
        }
        return 0;
    }
}

int64_t TFdStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    const char* p = static_cast<const char*>(buffer);
    if (FBufferSize > 0) {
        if (Pending() + count > FBufferSize)
            Flush();
        if (count < FBufferSize) {
            FBuffer.append(p, static_cast<size_t>(count));
            return count;
        }
    }
    WriteThrough(p, count);
    return count;
}

void TFdStream::Flush()
{
    if (FBuffer.empty())
        return;
    WriteThrough(FBuffer.data(), Pending());
    FBuffer.clear();
}

void TFdStream::WriteThrough(const char* p, int64_t left)
{
    while (left > 0 && FError == 0) {
        const ssize_t n = FdWrite(Fd, p, static_cast<size_t>(left));
        if (n > 0) {
            p += n;
            left -= n;
            FWritten += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            FdWait(Fd, true);
        } else {
            FError = n < 0 ? errno : EIO;
        }
    }
}

int64_t TFdStream::Seek(int64_t offset, TSeekOrigin origin)
{
    Flush();
    const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET : origin == TSeekOrigin::Current ? SEEK_CUR : SEEK_END;
    return FdSeek(Fd, offset, whence);
}

std::string TFdStream::ErrorText() const
{
    if (FError == 0)
        return {};
    return std::string("write error: ") + std::strerror(FError);
}
