// The shared pool of read-ahead buffers; see ReadAheadPool.h.
#include "ReadAheadPool.h"

#include <utility>

TReadAheadPool& TReadAheadPool::Shared()
{
    static auto* pool = new TReadAheadPool; // outlives every socket, static ones included
    return *pool;
}

std::unique_ptr<char[]> TReadAheadPool::Take()
{
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (!Free.empty()) {
            std::unique_ptr<char[]> buffer = std::move(Free.back());
            Free.pop_back();
            return buffer;
        }
    }
    return std::make_unique_for_overwrite<char[]>(BufferSize);
}

void TReadAheadPool::Give(std::unique_ptr<char[]> buffer)
{
    std::lock_guard<std::mutex> guard(Lock);
    if (Free.size() < Kept)
        Free.push_back(std::move(buffer));
}
