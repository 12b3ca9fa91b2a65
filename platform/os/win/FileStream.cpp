// TFileStream on the system's file handles (CreateFileW: wide names, and the
// sharing modes the stream's modes promise). The face keeps the handle in an
// int: Windows documents that its handles fit in 32 bits (they may be
// truncated and sign-extended), and INVALID_HANDLE_VALUE becomes -1.
#include "Streams.h"

#include "Exception.h"
#include "win/WinText.h"

#include <windows.h>

#include <algorithm>

namespace {

HANDLE AsHandle(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

int AsFd(HANDLE h)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}

} // namespace

TFileStream::TFileStream(const std::string& fileName, TFileMode mode, unsigned createMode)
{
    const std::wstring name = WideFileName(fileName);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = INVALID_HANDLE_VALUE;
    switch (mode) {
    case TFileMode::OpenRead:
        // A virus scanner reads each fresh program without sharing for a
        // moment (the program's own file, just written by a commit): such a
        // refusal is waited out for a few seconds, in pauses that grow.
        for (DWORD pause = 10, waited = 0;; waited += pause, pause = std::min<DWORD>(pause * 2, 500)) {
            h = CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
            if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION || waited >= 5000)
                break;
            Sleep(pause);
        }
        break;
    case TFileMode::OpenReadWrite:
        h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        break;
    case TFileMode::Create:
        // Of the permission bits only "nobody may write" has a counterpart.
        h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
                        (createMode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            throw EFCreateError("Cannot create file " + fileName, SystemErrorMessage(GetLastError()));
        Fd = AsFd(h);
        return;
    }
    if (h == INVALID_HANDLE_VALUE)
        throw EFOpenError("Cannot open file " + fileName, SystemErrorMessage(GetLastError()));
    Fd = AsFd(h);
}

TFileStream::~TFileStream()
{
    if (Fd != -1)
        CloseHandle(AsHandle(Fd));
}

int64_t TFileStream::Read(void* buffer, int64_t count)
{
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::clamp<int64_t>(count, 0, 1 << 30));
    if (!ReadFile(AsHandle(Fd), buffer, want, &n, nullptr)) {
        // The writer of a pipe went away: that is the pipe's end.
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
            return 0;
        throw EReadError("Stream read error", SystemErrorMessage(error));
    }
    return n;
}

int64_t TFileStream::Write(const void* buffer, int64_t count)
{
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::clamp<int64_t>(count, 0, 1 << 30));
    if (!WriteFile(AsHandle(Fd), buffer, want, &n, nullptr))
        throw EWriteError("Stream write error", SystemErrorMessage(GetLastError()));
    return n;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const DWORD how = origin == TSeekOrigin::Beginning ? FILE_BEGIN
                    : origin == TSeekOrigin::Current   ? FILE_CURRENT
                                                       : FILE_END;
    LARGE_INTEGER distance, position;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(AsHandle(Fd), distance, &position, how))
        return -1;
    return position.QuadPart;
}

void TFileStream::Flush()
{
    if (!FlushFileBuffers(AsHandle(Fd)))
        throw EWriteError("Stream write error", SystemErrorMessage(GetLastError()));
}
