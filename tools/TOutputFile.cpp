// The -o target: temporary file, rename on success, removal on failure, and
// removal on the signals that usually end a command (Ctrl-C, TERM, HUP; on
// Windows the console's Ctrl+C, Ctrl+Break and close).
#include "TOutputFile.h"

#include "Exception.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::wstring Wide(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// The temporary file that Ctrl+C (or Ctrl+Break, or closing the console) must
// not leave behind. The handler runs on a thread of its own while the main
// thread may still write: the file is opened with deletion shared, so the
// deletion takes effect once the process has ended and closed it.
wchar_t pendingTemp[32768];
volatile LONG pendingSet = 0;

BOOL WINAPI RemovePendingAndDie(DWORD)
{
    if (pendingSet)
        DeleteFileW(pendingTemp);
    return FALSE; // the default handler ends the process
}

void SetPending(const std::string& name)
{
    pendingSet = 0;
    const std::wstring wide = Wide(name);
    if (wide.size() >= sizeof pendingTemp / sizeof pendingTemp[0])
        return;
    std::memcpy(pendingTemp, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    pendingSet = 1;
    static bool installed = false;
    if (!installed) {
        installed = true;
        SetConsoleCtrlHandler(RemovePendingAndDie, TRUE);
    }
}
#else
// The temporary file that a signal must not leave behind. Written only outside
// the handler, read by it; one -o file per process.
char pendingTemp[PATH_MAX + 1];
volatile sig_atomic_t pendingSet = 0;

extern "C" void RemovePendingAndDie(int sig)
{
    if (pendingSet)
        ::unlink(pendingTemp);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void SetPending(const std::string& name)
{
    pendingSet = 0;
    if (name.size() > PATH_MAX)
        return;
    std::memcpy(pendingTemp, name.c_str(), name.size() + 1);
    pendingSet = 1;
    static bool installed = false;
    if (!installed) {
        installed = true;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            ::sigaction(sig, nullptr, &old);
            if (old.sa_handler == SIG_DFL)
                ::signal(sig, RemovePendingAndDie);
        }
    }
}
#endif

void ClearPending()
{
    pendingSet = 0;
}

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
    const std::wstring wide = Wide(name);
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
    SetPending(FTempName);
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
        ClearPending();
        RaiseWithReason(e);
    } catch (...) {
        ClearPending();
        throw;
    }
    ClearPending();
}

void TOutputFile::Discard()
{
    FDone = true;
    if (FReplacement) {
        FFd = -1;
        FReplacement->Discard();
    }
    CloseFd();
    ClearPending();
}
