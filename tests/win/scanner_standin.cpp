// A stand-in for an on-access virus scanner, for the tests: it watches one
// folder and opens every new, renamed-in or changed ".exe" there for reading
// without any sharing, holds it a while and lets it go, as scanners do with a
// fresh executable. Meanwhile the system refuses to start, move over or
// delete that file (sharing violation or access denied). A real scanner
// reads a file as it is written and holds it when its writer closes it; so
// a fresh file "<name>.exe.tavelk-new" (our writers' way to a new file) is
// taken as soon as it appears, sharing only writing and deleting: its writer
// writes it and renames it to "<name>.exe" as before, but from then on
// nobody reads or starts it until the stand-in lets go.
//   scanner_standin FOLDER HOLD_MS LIFETIME_MS LOG [NAME]
// Prints "ready" once it watches, appends "held <name>" and "released <name>"
// to LOG for every file it held, and ends after LIFETIME_MS. With NAME, only
// the file of that name (any case) is held.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace {

struct THeld {
    HANDLE File;
    ULONGLONG Until;
    std::wstring Name;
};

bool IsExe(const std::wstring& name)
{
    return name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0;
}

void Log(const std::wstring& logPath, const std::wstring& line)
{
    const HANDLE h = CreateFileW(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    const int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), utf8.data(), n, nullptr, nullptr);
    utf8 += "\n";
    DWORD written;
    WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    CloseHandle(h);
}

// Opens the file without sharing as soon as its writer lets go of it: a
// scanner reads a file once it is written. Gives up after a second (the file
// went, or somebody else keeps it).
HANDLE Grab(const std::wstring& path)
{
    const ULONGLONG giveUp = GetTickCount64() + 1000;
    for (;;) {
        const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                     nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return h;
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || GetTickCount64() > giveUp)
            return INVALID_HANDLE_VALUE;
        Sleep(0);
    }
}

// Takes a fresh file while its writer still writes it: for reading, and
// sharing nothing but writing and deleting, so that the writer goes on and
// renames it, but nobody reads or starts it until it is let go.
HANDLE Follow(const std::wstring& freshPath)
{
    const ULONGLONG giveUp = GetTickCount64() + 1000;
    for (;;) {
        const HANDLE h = CreateFileW(freshPath.c_str(), GENERIC_READ, FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return h;
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || GetTickCount64() > giveUp)
            return INVALID_HANDLE_VALUE;
        Sleep(0);
    }
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: scanner_standin FOLDER HOLD_MS LIFETIME_MS LOG [NAME]\n");
        return 2;
    }
    std::wstring folder = argv[1];
    if (folder.back() != L'\\')
        folder += L'\\';
    const ULONGLONG holdMs = std::wcstoull(argv[2], nullptr, 10);
    const ULONGLONG end = GetTickCount64() + std::wcstoull(argv[3], nullptr, 10);
    const std::wstring logPath = argv[4];
    const std::wstring only = argc == 6 ? argv[5] : L"";

    const HANDLE dir = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "scanner_standin: cannot watch the folder (error %lu)\n", GetLastError());
        return 1;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    alignas(DWORD) static char buffer[64 * 1024];
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
    const auto arm = [&] {
        ResetEvent(overlapped.hEvent);
        return ReadDirectoryChangesW(dir, buffer, sizeof buffer, FALSE, filter, nullptr, &overlapped, nullptr) != 0;
    };
    if (!arm()) {
        std::fprintf(stderr, "scanner_standin: cannot watch the folder (error %lu)\n", GetLastError());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<THeld> held;
    while (GetTickCount64() < end) {
        if (WaitForSingleObject(overlapped.hEvent, 5) == WAIT_OBJECT_0) {
            DWORD bytes = 0;
            GetOverlappedResult(dir, &overlapped, &bytes, FALSE);
            // Each name with the fresh file it follows, if any.
            std::vector<std::pair<std::wstring, std::wstring>> names;
            const std::wstring freshEnd = L".tavelk-new";
            for (DWORD offset = 0; bytes > 0;) {
                const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + offset);
                std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
                std::wstring fresh;
                if (info->Action == FILE_ACTION_ADDED && name.size() > freshEnd.size()
                    && name.compare(name.size() - freshEnd.size(), freshEnd.size(), freshEnd) == 0) {
                    fresh = name;
                    name.erase(name.size() - freshEnd.size());
                }
                if ((info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_MODIFIED
                     || info->Action == FILE_ACTION_RENAMED_NEW_NAME)
                    && IsExe(name) && (only.empty() || _wcsicmp(name.c_str(), only.c_str()) == 0))
                    names.emplace_back(name, fresh);
                if (info->NextEntryOffset == 0)
                    break;
                offset += info->NextEntryOffset;
            }
            if (!arm())
                break;
            for (const auto& [name, fresh] : names) {
                bool holding = false;
                for (const THeld& h : held)
                    holding = holding || _wcsicmp(h.Name.c_str(), name.c_str()) == 0;
                if (holding)
                    continue;
                const HANDLE h = fresh.empty() ? Grab(folder + name) : Follow(folder + fresh);
                if (h == INVALID_HANDLE_VALUE)
                    continue;
                held.push_back({h, GetTickCount64() + holdMs, name});
                Log(logPath, L"held " + name);
            }
        }
        const ULONGLONG now = GetTickCount64();
        for (size_t i = 0; i < held.size();) {
            if (now >= held[i].Until) {
                CloseHandle(held[i].File);
                Log(logPath, L"released " + held[i].Name);
                held.erase(held.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    for (const THeld& h : held)
        CloseHandle(h.File);
    return 0;
}
