// The removal on a signal, Windows: a console control handler (Ctrl+C,
// Ctrl+Break, the console's closing) that deletes the armed files and then
// lets the default handler end the process. The names are taken with
// WideFileName, so that a file whose full path has MAX_PATH characters or
// more is reached too: DeleteFileW takes such a path only with the "\\?\"
// prefix (unless the system's long-path setting is on).
#include "TRemovalOnSignal.h"

#include "PendingNames.h"
#include "win/WinText.h"

#include <windows.h>

#include <cwchar>

namespace {

TPendingNames<wchar_t> pending;

// The file is opened with deletion shared, so the deletion takes effect once
// the process has ended and closed it.
BOOL WINAPI RemovePendingAndDie(DWORD)
{
    pending.ForEach([](const wchar_t* name) { DeleteFileW(name); });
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

} // namespace

void TRemovalOnSignal::Arm(const std::string& fileName)
{
    Disarm();
    FEntry = pending.Add(WideFileName(fileName));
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
    pending.ForEach([&](const wchar_t* name) { names.push_back(Utf8FromWide(name, static_cast<int>(wcslen(name)))); });
    return names;
}
