// TFdStream's calls on Windows: the C runtime's descriptors, in binary mode
// (standard output is switched to it in main, a replacement's file is opened
// in it), so that no CR is added to a document's bytes. They always block:
// there is nothing to wait for, and nothing interrupts them.
#include "FdCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <io.h>

namespace {
constexpr int64_t MaxBlock = int64_t(1) << 30;
}

namespace FdCalls {

int64_t Read(int fd, void* buffer, int64_t count, int& error)
{
    const int n = ::_read(fd, buffer, static_cast<unsigned>(std::min(count, MaxBlock)));
    error = n < 0 ? errno : 0;
    return n;
}

int64_t Write(int fd, const void* buffer, int64_t count, int& error)
{
    const int n = ::_write(fd, buffer, static_cast<unsigned>(std::min(count, MaxBlock)));
    error = n < 0 ? errno : 0;
    return n;
}

int64_t Seek(int fd, int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET : origin == TSeekOrigin::Current ? SEEK_CUR : SEEK_END;
    return ::_lseeki64(fd, offset, whence);
}

bool WaitIfWouldBlock(int, bool, int)
{
    return false;
}

std::string ErrorText(int error)
{
    return std::strerror(error);
}

} // namespace FdCalls
