// The buffers that sockets read ahead into, lent from one pool of the process
// while bytes wait in them. Most sockets hold none between two runs of data,
// so a few kept for the next taker serve any number of connections: thousands
// in flight cost a few buffers, not one each.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class TReadAheadPool {
public:
    // One read of received data (from plain TCP, or plaintext from TLS):
    // large enough that a fast transfer costs few system calls. Also one read
    // of ciphertext from the socket: a buffer's worth of plaintext and its
    // records' overhead comes in about one call.
    static constexpr size_t BufferSize = 256 * 1024;

    static TReadAheadPool& Shared();

    // A buffer of BufferSize bytes, kept or fresh; its contents are undefined.
    std::unique_ptr<char[]> Take();
    // Keeps the buffer for the next taker, or frees it when enough are kept.
    void Give(std::unique_ptr<char[]> buffer);

private:
    static constexpr size_t Kept = 4;
    std::mutex Lock;
    std::vector<std::unique_ptr<char[]>> Free;
};

// A buffer of TReadAheadPool::BufferSize bytes from the shared pool: taken at
// the first Get, given back by Release or at the end of the holder's life.
class TPooledBuffer {
public:
    TPooledBuffer() = default;
    ~TPooledBuffer() { Release(); }
    TPooledBuffer(const TPooledBuffer&) = delete;
    TPooledBuffer& operator=(const TPooledBuffer&) = delete;

    char* Get()
    {
        if (!Bytes)
            Bytes = TReadAheadPool::Shared().Take();
        return Bytes.get();
    }
    void Release()
    {
        if (Bytes)
            TReadAheadPool::Shared().Give(std::move(Bytes));
    }

private:
    std::unique_ptr<char[]> Bytes;
};
