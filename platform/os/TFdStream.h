// A stream over a file descriptor that it does not own: standard output, the
// temporary file of -o, or standard input (on Windows a C runtime
// descriptor). Documents pass through it block by block, so a download of
// any size costs the same memory.
#pragma once

#include "Streams.h"

#include <cstdint>
#include <string>

class TFdStream : public TStream {
public:
    // bufferSize 0 writes every block at once; otherwise blocks gather up to
    // that many bytes and go out when the buffer is full or on Flush, so a
    // fast download costs a fraction of the system calls.
    explicit TFdStream(int fd, int64_t bufferSize = 0);

    // Waits when the descriptor is non-blocking and empty; 0 only at the end.
    // A failed read raises EReadError with the system's reason: it must not
    // look like the end, or data read from a failing disk would be taken as
    // complete.
    int64_t Read(void* buffer, int64_t count) override;
    // Writes the whole block, waiting when the descriptor is non-blocking and
    // full. Once a write has failed, this and every later block are dropped
    // but reported as written, and the failure is kept for the end: the
    // client cannot stop a transfer from inside a stream write, and a raised
    // error would only make it hand the same block in again.
    int64_t Write(const void* buffer, int64_t count) override;
    // lseek (after a Flush); -1 where the descriptor cannot seek (a pipe, a terminal).
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // Hands the gathered bytes to the descriptor.
    void Flush();
    int64_t Pending() const { return static_cast<int64_t>(FBuffer.size()); }

    bool Failed() const { return FError != 0; }
    int Error() const { return FError; }
    // "write error: <system text>", empty while nothing failed.
    std::string ErrorText() const;
    // Bytes that reached the descriptor (not those still gathered).
    int64_t Written() const { return FWritten; }
    int Handle() const { return Fd; }

private:
    void WriteThrough(const char* p, int64_t count);

    int Fd;
    int64_t FBufferSize;
    std::string FBuffer;
    int FError = 0;
    int64_t FWritten = 0;
};
