// The buffering of TFdStream, the same on every system; the calls on the
// descriptor are each system's own (FdCalls).
#include "TFdStream.h"

#include "Exception.h"
#include "FdCalls.h"

#include <cerrno>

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
        int error = 0;
        const int64_t n = FdCalls::Read(Fd, buffer, count, error);
        if (n >= 0)
            return n;
        if (!FdCalls::WaitIfWouldBlock(Fd, false, error))
            throw EReadError("Stream read error", FdCalls::ErrorText(error));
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
        int error = 0;
        const int64_t n = FdCalls::Write(Fd, p, left, error);
        if (n > 0) {
            p += n;
            left -= n;
            FWritten += n;
        } else if (n < 0 && FdCalls::WaitIfWouldBlock(Fd, true, error)) {
            continue;
        } else {
            FError = n < 0 ? error : EIO;
        }
    }
}

int64_t TFdStream::Seek(int64_t offset, TSeekOrigin origin)
{
    Flush();
    return FdCalls::Seek(Fd, offset, origin);
}

std::string TFdStream::ErrorText() const
{
    if (FError == 0)
        return {};
    return "write error: " + FdCalls::ErrorText(FError);
}
