// Plain read/write/lseek with the retries a descriptor of unknown kind needs.
#include "TFdStream.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

TFdStream::TFdStream(int fd, int64_t bufferSize)
    : Fd(fd), FBufferSize(bufferSize)
{
    FBuffer.reserve(static_cast<size_t>(bufferSize));
}

int64_t TFdStream::Read(void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    for (;;) {
        const ssize_t n = ::read(Fd, buffer, static_cast<size_t>(count));
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{Fd, POLLIN, 0};
            ::poll(&p, 1, -1);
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
        const ssize_t n = ::write(Fd, p, static_cast<size_t>(left));
        if (n > 0) {
            p += n;
            left -= n;
            FWritten += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{Fd, POLLOUT, 0};
            ::poll(&pf, 1, -1);
        } else {
            FError = n < 0 ? errno : EIO;
        }
    }
}

int64_t TFdStream::Seek(int64_t offset, TSeekOrigin origin)
{
    Flush();
    const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET : origin == TSeekOrigin::Current ? SEEK_CUR : SEEK_END;
    return ::lseek(Fd, offset, whence);
}

std::string TFdStream::ErrorText() const
{
    if (FError == 0)
        return {};
    return std::string("write error: ") + std::strerror(FError);
}
