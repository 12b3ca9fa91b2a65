// TFdStream's calls on POSIX: plain read, write and lseek, retried when a
// signal interrupts them, and a wait for a non-blocking descriptor.
#include "FdCalls.h"

#include "posix/RetryInterrupted.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace FdCalls {

int64_t Read(int fd, void* buffer, int64_t count, int& error)
{
    const ssize_t n = RetryInterrupted([&] { return ::read(fd, buffer, static_cast<size_t>(count)); });
    error = n < 0 ? errno : 0;
    return n;
}

int64_t Write(int fd, const void* buffer, int64_t count, int& error)
{
    const ssize_t n = RetryInterrupted([&] { return ::write(fd, buffer, static_cast<size_t>(count)); });
    error = n < 0 ? errno : 0;
    return n;
}

int64_t Seek(int fd, int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET : origin == TSeekOrigin::Current ? SEEK_CUR : SEEK_END;
    return ::lseek(fd, offset, whence);
}

bool WaitIfWouldBlock(int fd, bool output, int error)
{
    if (error != EAGAIN && error != EWOULDBLOCK)
        return false;
    pollfd p{fd, static_cast<short>(output ? POLLOUT : POLLIN), 0};
    RetryInterrupted([&] { return ::poll(&p, 1, -1); });
    return true;
}

std::string ErrorText(int error)
{
    return std::strerror(error);
}

} // namespace FdCalls
