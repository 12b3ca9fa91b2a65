// The -o target: temporary file, rename on success, removal on failure, and
// removal on the signals that usually end a command (Ctrl-C, TERM, HUP; on
// Windows the console's Ctrl+C, Ctrl+Break and close).
#include "TOutputFile.h"

#include "Exception.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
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

// The fresh files that a signal (on Windows: Ctrl+C, Ctrl+Break, closing the
// console) must not leave behind: one entry per output file being written,
// several with -Z. The handler walks the list while the program may be
// changing it (on Windows it runs on a thread of its own), so entries are
// never freed, only marked unused and taken again, and a name is changed only
// while its entry is unused; a new entry is complete before it is linked in.
#ifdef _WIN32
using TPendingChar = wchar_t;
#else
using TPendingChar = char;
#endif

struct TPending {
    std::atomic<bool> Used{false};
    std::atomic<TPendingChar*> Name{nullptr};
    TPending* Next = nullptr;
    size_t Room = 0;
    std::unique_ptr<TPendingChar[]> Buffer;              // what Name points at
    std::vector<std::unique_ptr<TPendingChar[]>> Outgrown; // kept: a handler may still read one
};

std::atomic<TPending*> pendingList{nullptr};
std::mutex pendingMutex; // among the program's own threads; the handler takes no lock

#ifdef _WIN32
std::wstring Wide(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

void RemovePending()
{
    for (TPending* p = pendingList.load(); p; p = p->Next)
        if (p->Used.load())
            if (const wchar_t* name = p->Name.load())
                DeleteFileW(name);
}

// The file is opened with deletion shared, so the deletion takes effect once
// the process has ended and closed it.
BOOL WINAPI RemovePendingAndDie(DWORD)
{
    RemovePending();
    return FALSE; // the default handler ends the process
}

void InstallHandler()
{
    static bool installed = false;
    if (!installed) {
        installed = true;
        SetConsoleCtrlHandler(RemovePendingAndDie, TRUE);
    }
}
#else
extern "C" void RemovePendingAndDie(int sig)
{
    for (TPending* p = pendingList.load(); p; p = p->Next)
        if (p->Used.load())
            if (const char* name = p->Name.load())
                ::unlink(name);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void InstallHandler()
{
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

// Registers a fresh file's name; returns its entry, for ClearPending.
void* SetPending(const std::string& utf8Name)
{
#ifdef _WIN32
    const std::wstring name = Wide(utf8Name);
#else
    const std::string& name = utf8Name;
#endif
    std::lock_guard lock(pendingMutex);
    TPending* entry = nullptr;
    for (TPending* p = pendingList.load(); p && !entry; p = p->Next)
        if (!p->Used.load())
            entry = p;
    const bool fresh = entry == nullptr;
    if (fresh)
        entry = new TPending;
    if (entry->Room < name.size() + 1) {
        // The handler reads names of used entries only: this one is unused.
        // Its old text is kept all the same, in case a handler still reads it.
        if (entry->Buffer)
            entry->Outgrown.push_back(std::move(entry->Buffer));
        entry->Room = std::max<size_t>(name.size() + 1, 256);
        entry->Buffer = std::make_unique<TPendingChar[]>(entry->Room);
        entry->Name.store(entry->Buffer.get());
    }
    TPendingChar* text = entry->Name.load();
    std::copy(name.begin(), name.end(), text);
    text[name.size()] = 0;
    entry->Used.store(true);
    if (fresh) {
        entry->Next = pendingList.load();
        pendingList.store(entry);
    }
    InstallHandler();
    return entry;
}

void ClearPending(void* entry)
{
    if (entry)
        static_cast<TPending*>(entry)->Used.store(false);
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
    FPending = SetPending(FTempName);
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
    void* pending = FPending;
    FPending = nullptr;
    try {
        FReplacement->Commit(true);
    } catch (const EStreamError& e) {
        ClearPending(pending);
        RaiseWithReason(e);
    } catch (...) {
        ClearPending(pending);
        throw;
    }
    ClearPending(pending);
}

void TOutputFile::Discard()
{
    FDone = true;
    if (FReplacement) {
        FFd = -1;
        FReplacement->Discard();
    }
    CloseFd();
    ClearPending(FPending);
    FPending = nullptr;
}
