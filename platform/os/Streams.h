// Byte streams: the base every stream shares, a growable memory stream and a
// file stream. Reads and writes move the position; ReadBuffer/WriteBuffer demand
// the whole count and raise the system's read and write errors otherwise.
#pragma once

#include <cstdint>
#include <string>

enum class TSeekOrigin { Beginning, Current, End };

class TStream {
public:
    virtual ~TStream() = default;

    // Copies up to count bytes to buffer; returns the number copied (0 at the end).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Writes up to count bytes; returns the number written.
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

    int64_t Position() { return Seek(0, TSeekOrigin::Current); }
    void SetPosition(int64_t position) { Seek(position, TSeekOrigin::Beginning); }
    virtual int64_t Size();

    // Whole-count forms: "Stream read error" / "Stream write error" on a short transfer.
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
};

class TMemoryStream : public TStream {
public:
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(Data.size()); }

    void SetSize(int64_t size);
    void Clear();
    const char* Memory() const { return Data.data(); }
    // The whole content, moved out without a copy; the stream is left empty
    // at position 0, as after Clear.
    std::string TakeText();

private:
    // Text rather than a vector so that a large stream grows into huge pages
    // (LargeText): a document of many megabytes written in small blocks would
    // otherwise pay a page fault per 4 kB, several times over as it grows.
    std::string Data;
    int64_t Pos = 0;
};

enum class TFileMode {
    OpenRead,       // existing file, read only; others may read and write it
    OpenReadWrite,  // existing file, read and write
    Create          // created anew (truncated when it exists), read and write
};

class TFileStream : public TStream {
public:
    // Raises EFOpenError "Cannot open file %s" or EFCreateError "Cannot create file %s".
    // Create gives the new file the permission bits in createMode (before the umask).
    TFileStream(const std::string& fileName, TFileMode mode, unsigned createMode = 0644);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

    // Flushes written data to the disk (fsync); raises EWriteError when that fails.
    void Flush();
    int Handle() const { return Fd; }

private:
    int Fd = -1;
};
