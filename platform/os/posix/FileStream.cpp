// The file stream over plain POSIX calls.
#include "Streams.h"

#include "Exception.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

TFileStream::TFileStream(const std::string& fileName, TFileMode mode, unsigned createMode)
{
    switch (mode) {
    case TFileMode::OpenRead:
        Fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
        break;
    case TFileMode::OpenReadWrite:
        Fd = ::open(fileName.c_str(), O_RDWR | O_CLOEXEC);
        break;
    case TFileMode::Create:
        Fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, createMode);
        if (Fd < 0)
            throw EFCreateError("Cannot create file " + fileName);
        return;
    }
    if (Fd < 0)
        throw EFOpenError("Cannot open file " + fileName);
}

TFileStream::~TFileStream()
{
    if (Fd >= 0)
        ::close(Fd);
}

int64_t TFileStream::Read(void* buffer, int64_t count)
{
    for (;;) {
        const ssize_t n = ::read(Fd, buffer, static_cast<size_t>(std::max<int64_t>(0, count)));
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? 0 : n;
    }
}

int64_t TFileStream::Write(const void* buffer, int64_t count)
{
    for (;;) {
        const ssize_t n = ::write(Fd, buffer, static_cast<size_t>(std::max<int64_t>(0, count)));
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? 0 : n;
    }
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET
                     : origin == TSeekOrigin::Current   ? SEEK_CUR
                                                        : SEEK_END;
    const off_t r = ::lseek(Fd, offset, whence);
    return r < 0 ? -1 : r;
}

void TFileStream::Flush()
{
    if (::fsync(Fd) != 0)
        throw EWriteError("Stream write error");
}
