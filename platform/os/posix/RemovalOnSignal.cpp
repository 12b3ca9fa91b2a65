// The removal on a signal, POSIX: a handler for SIGINT, SIGTERM and SIGHUP
// that unlinks the armed files and then lets the signal end the process.
#include "TRemovalOnSignal.h"

#include "PendingNames.h"

#include <csignal>
#include <unistd.h>

namespace {

TPendingNames<char> pending;

extern "C" void RemovePendingAndDie(int sig)
{
    pending.ForEach([](const char* name) { ::unlink(name); });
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

} // namespace

void TRemovalOnSignal::Arm(const std::string& fileName)
{
    Disarm();
    FEntry = pending.Add(fileName);
    InstallHandler();
}

void TRemovalOnSignal::Disarm()
{
    pending.Remove(FEntry);
    FEntry = nullptr;
}

std::vector<std::string> TRemovalOnSignal::ArmedNames()
{
    std::vector<std::string> names;
    pending.ForEach([&](const char* name) { names.emplace_back(name); });
    return names;
}
