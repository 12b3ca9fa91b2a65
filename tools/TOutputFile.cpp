// The -o target: temporary file, rename on success, removal on failure, and
// removal on the signals that usually end a command (Ctrl-C, TERM, HUP).
#include "TOutputFile.h"

#include "Exception.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

mode_t CurrentUmask()
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

} // namespace

TOutputFile::TOutputFile(const std::string& name)
    : FFinalName(name)
{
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
    if (FFd >= 0 && !FReplacement)
        ::close(FFd);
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
