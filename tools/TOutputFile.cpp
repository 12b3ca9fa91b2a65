// The -o target: temporary file, rename on success, removal on failure, and
// removal on the signals that usually end a command (TRemovalOnSignal).
#include "TOutputFile.h"

#include "Exception.h"

#include <cerrno>
#include <climits>
#include <cstring>
#ifdef _WIN32
#include "win/WinText.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string SystemText(const std::string& name, int error)
{
    return name + ": " + std::strerror(error);
}

// The platform's text with the system's reason after it, as the command line
// shows it: "Cannot create file out.html: Permission denied".
[[noreturn]] void RaiseWithReason(const EStreamError& e)
{
    throw Exception(e.SystemReason.empty() ? e.Message : e.Message + ": " + e.SystemReason);
}

#ifndef _WIN32
mode_t CurrentUmask()
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}
#endif

} // namespace

TOutputFile::TOutputFile(const std::string& name)
    : FFinalName(name)
{
#ifdef _WIN32
    // Of the permission bits, only "nobody may write" (the read-only
    // attribute) has a counterpart here.
    unsigned mode = 0666;
    const std::wstring wide = WideFileName(name);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw Exception(SystemText(name, EISDIR));
    // A device (NUL, CON, a named pipe): there is nothing to replace, only to
    // write to.
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        if (GetFileType(h) != FILE_TYPE_DISK) {
            FFd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
            if (FFd < 0) {
                CloseHandle(h);
                throw Exception(SystemText(name, EMFILE));
            }
            return;
        }
        CloseHandle(h);
    } else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        throw Exception(SystemText(name, EACCES));
    }
#else
    struct stat st {};
    mode_t mode = 0666 & ~CurrentUmask();
    if (::stat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            throw Exception(SystemText(name, EISDIR));
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe: there is nothing to replace, only to write to.
            FFd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (FFd < 0)
                throw Exception(SystemText(name, errno));
            return;
        }
        // Replace what a symbolic link points at, not the link, and keep the
        // permissions the file had.
        char real[PATH_MAX];
        if (::realpath(name.c_str(), real))
            FFinalName = real;
        mode = st.st_mode & 07777;
        if (::access(name.c_str(), W_OK) != 0)
            throw Exception(SystemText(name, errno));
    }
#endif

    try {
        FReplacement = std::make_unique<System::TFileReplacement>(FFinalName, mode);
    } catch (const EStreamError& e) {
        RaiseWithReason(e);
    }
    FFd = FReplacement->Handle();
    FTempName = FReplacement->FreshName();
    FRemoval.Arm(FTempName);
}

TOutputFile::~TOutputFile()
{
    if (!FDone)
        Discard();
    CloseFd();
}

void TOutputFile::CloseFd()
{
    // The replacement's descriptor is the replacement's to close.
    if (FFd >= 0 && !FReplacement) {
#ifdef _WIN32
        ::_close(FFd);
#else
        ::close(FFd);
#endif
    }
    FFd = -1;
}

void TOutputFile::Commit()
{
    if (FDone)
        return;
    FDone = true;
    if (!FReplacement) {
        CloseFd();
        return;
    }
    FFd = -1;
    // The data reaches the disk before the name points at it, or a crash
    // right after the rename could leave an empty file under the name.
    try {
        FReplacement->Commit(true);
    } catch (const EStreamError& e) {
        FRemoval.Disarm();
        RaiseWithReason(e);
    } catch (...) {
        FRemoval.Disarm();
        throw;
    }
    FRemoval.Disarm();
}

void TOutputFile::Discard()
{
    FDone = true;
    if (FReplacement) {
        FFd = -1;
        FReplacement->Discard();
    }
    CloseFd();
    FRemoval.Disarm();
}
