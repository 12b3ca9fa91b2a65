// The system's calls on a descriptor that TFdStream stands on: POSIX read,
// write and lseek, or the C runtime's on Windows. Interruptions (EINTR) are
// retried inside; every other failure is -1 with the system's error number.
#pragma once

#include "Streams.h"

#include <cstdint>
#include <string>

namespace FdCalls {

// The number of bytes moved (0 at the end of the input), or -1 with error set.
int64_t Read(int fd, void* buffer, int64_t count, int& error);
int64_t Write(int fd, const void* buffer, int64_t count, int& error);
// The new position, or -1 where the descriptor cannot seek (a pipe, a terminal).
int64_t Seek(int fd, int64_t offset, TSeekOrigin origin);
// When error says that a non-blocking descriptor has no data (or takes none)
// for now, waits until it has and returns true; false for a real failure.
bool WaitIfWouldBlock(int fd, bool output, int error);
// The system's words for an error number ("No space left on device").
std::string ErrorText(int error);

} // namespace FdCalls
