// The file stream over plain POSIX calls. A failure raises the stream's
// error with the system's reason; a failed read never looks like the end.
#include "Streams.h"

#include "Exception.h"
#include "posix/RetryInterrupted.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Gives the descriptor, or a negative value whose reason the constructor takes from errno. The
// mode bits count only with O_CREAT, so the calls that open an existing file leave them at 0.
int Open(const std::string& fileName, int flags, unsigned createMode = 0)
{
    return RetryInterrupted([&] { return ::open(fileName.c_str(), flags, createMode); });
}

} // namespace

TFileStream::TFileStream(const std::string& fileName, TFileMode mode, unsigned createMode)
{
    switch (mode) {
    case TFileMode::OpenRead:
        Fd = Open(fileName, O_RDONLY | O_CLOEXEC);
        break;
    case TFileMode::OpenReadWrite:
        Fd = Open(fileName, O_RDWR | O_CLOEXEC);
        break;
    case TFileMode::Create:
        // An existing file is emptied but keeps its permissions; createMode applies to a new one,
        // less the umask: 0666 under 022 gives 0644.
        Fd = Open(fileName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, createMode);
        if (Fd < 0)
            throw EFCreateError("Cannot create file " + fileName, std::strerror(errno));
        return;
    }
    if (Fd < 0)
        throw EFOpenError("Cannot open file " + fileName, std::strerror(errno));
}

TFileStream::~TFileStream()
{
    if (Fd >= 0)
        ::close(Fd);
}

int64_t TFileStream::Read(void* buffer, int64_t count)
{
    // A negative count becomes 0, since the cast to size_t would turn -1 into a huge length.
    const ssize_t n =
        RetryInterrupted([&] { return ::read(Fd, buffer, static_cast<size_t>(std::max<int64_t>(0, count))); });
    if (n < 0)
        throw EReadError("Stream read error", std::strerror(errno));
    // May be less than count; 0 for a positive count means the end.
    return n;
}

int64_t TFileStream::Write(const void* buffer, int64_t count)
{
    const ssize_t n =
        RetryInterrupted([&] { return ::write(Fd, buffer, static_cast<size_t>(std::max<int64_t>(0, count))); });
    if (n < 0)
        throw EWriteError("Stream write error", std::strerror(errno));
    // A short write is no error here: the caller must pass the remaining bytes again.
    return n;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET
                     : origin == TSeekOrigin::Current   ? SEEK_CUR
                                                        : SEEK_END;
    const off_t r = ::lseek(Fd, offset, whence);
    // Failure is returned, not thrown, as when the descriptor is a pipe.
    return r < 0 ? -1 : r;
}

void TFileStream::Flush()
{
    if (RetryInterrupted([&] { return ::fsync(Fd); }) != 0)
        throw EWriteError("Stream write error", std::strerror(errno));
}
