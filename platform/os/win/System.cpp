// The operating-system services on the Win32 API (Files.h, Processes.h,
// ProgramFile.h, TickCount.h: one unit, since they share the lock that marks
// a running program's file), with wide-character calls
// throughout (names are UTF-8 texts on our side). Windows itself refuses to
// delete or overwrite a running program's file, but not in every case the
// self-replacement must know of: a read-only program's file answers "access
// denied" before it says "in use", and a program is only mapped a moment
// after its start has returned. So every run also holds a lock of its own on
// its program's file, as on Linux: a named event of the file's identity,
// which the system lets go when the process ends however it ends.
#include "Files.h"
#include "Processes.h"
#include "ProgramFile.h"
#include "TickCount.h"

#include "CommandLine.h"
#include "Exception.h"
#include "Streams.h"
#include "win/WinText.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

// windows.h names its A/W pairs by macros; ours are plain functions.
#undef DeleteFile
#undef ReplaceFile

#include <algorithm>
#include <cwchar>
#include <vector>

namespace {

HANDLE programLock = nullptr;
HANDLE begunMark = nullptr;

// The mark of a run that has begun its first step (see Init).
std::wstring BegunMarkName(DWORD processId)
{
    return L"Local\\tavelk-begun-" + std::to_wstring(processId);
}

long long Ticks100ns(const FILETIME& t)
{
    return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

HANDLE AsHandle(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

int AsFd(HANDLE h)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}

// The name of the lock of the file an open handle reaches: its volume and its
// index there, which stay with the file when it is renamed.
std::wstring LockName(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return {};
    wchar_t name[64];
    swprintf(name, 64, L"Local\\tavelk-run-%08lx-%08lx%08lx", info.dwVolumeSerialNumber, info.nFileIndexHigh,
             info.nFileIndexLow);
    return name;
}

// Opens a file for nothing but asking about it (its attributes, which no
// sharing mode denies); readers, writers and deleters of it are not disturbed.
HANDLE OpenForQuery(const std::string& fileName)
{
    return CreateFileW(WideFileName(fileName).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Takes the lock of the file that the handle reaches; null when it cannot.
HANDLE TakeLock(HANDLE file)
{
    const std::wstring name = LockName(file);
    return name.empty() ? nullptr : CreateEventW(nullptr, TRUE, FALSE, name.c_str());
}

// True while a run holds its lock on the file (see TakeLock).
bool Locked(const std::string& fileName)
{
    const HANDLE file = OpenForQuery(fileName);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const std::wstring name = LockName(file);
    CloseHandle(file);
    if (name.empty())
        return false;
    const HANDLE lock = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (!lock)
        return false;
    CloseHandle(lock);
    return true;
}

size_t LastSeparator(const std::string& path)
{
    return path.find_last_of("\\/:");
}

DWORD Attributes(const std::string& fileName)
{
    return GetFileAttributesW(WideFileName(fileName).c_str());
}

// One argument in the quoting that CommandLineToArgvW and the C runtime's
// start-up undo: the receiver's argv[1] is the text given, byte for byte.
std::wstring QuoteArgument(const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring quoted = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
            quoted.push_back(L'"');
        } else {
            quoted.append(backslashes, L'\\');
            quoted.push_back(arg[i]);
        }
    }
    quoted.push_back(L'"');
    return quoted;
}

// A virus scanner opens each fresh program for a moment, often without
// sharing; meanwhile the system refuses to move over it, delete or start it
// with one of these two errors. Such a step is tried again for a few seconds
// in all, with pauses that grow from 10 ms to half a second.
const DWORD BusyPatienceMs = 5000;

bool Busy(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Runs step until it succeeds or fails for another reason than a busy file,
// or patienceMs have passed in pauses; the last error is in error.
template <class Step>
bool WithPatience(Step step, DWORD& error, DWORD patienceMs)
{
    DWORD pause = 10;
    for (DWORD waited = 0;; waited += pause, pause = std::min<DWORD>(pause * 2, 500)) {
        if (step())
            return true;
        error = GetLastError();
        if (!Busy(error) || waited >= patienceMs)
            return false;
        Sleep(pause);
    }
}

// The path a program is started from: a bare name lies in the current
// directory, never on the search path.
std::wstring StartPath(const std::string& fileName)
{
    std::wstring path = WideFromUtf8(fileName);
    if (fileName.find_first_of("\\/:") == std::string::npos) {
        const DWORD n = GetCurrentDirectoryW(0, nullptr);
        std::wstring dir(n, L'\0');
        const DWORD m = GetCurrentDirectoryW(n, dir.data());
        dir.resize(m);
        if (!dir.empty() && dir.back() != L'\\')
            dir.push_back(L'\\');
        path = dir + path;
    }
    return path;
}

// Writes all of data through a C runtime descriptor in binary mode.
void WriteAll(int fd, const std::string& data)
{
    for (size_t done = 0; done < data.size();) {
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - done, 1 << 20));
        const int n = _write(fd, data.data() + done, chunk);
        if (n <= 0)
            throw EWriteError("Stream write error", SystemErrorMessage(GetLastError()));
        done += static_cast<size_t>(n);
    }
}

} // namespace

// A TFileLock holds the handle of a file's lock event (see TakeLock), kept in
// an int as TFileStream keeps its file handle.
TFileLock::TFileLock(TFileLock&& other) noexcept : Fd(other.Fd)
{
    other.Fd = -1;
}

TFileLock& TFileLock::operator=(TFileLock&& other) noexcept
{
    if (this != &other) {
        if (Fd != -1)
            CloseHandle(AsHandle(Fd));
        Fd = other.Fd;
        other.Fd = -1;
    }
    return *this;
}

TFileLock::~TFileLock()
{
    if (Fd != -1)
        CloseHandle(AsHandle(Fd));
}

namespace System {

std::string ReadProgramPath()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size())
            return Utf8FromWide(buffer.data(), static_cast<int>(n));
        buffer.resize(buffer.size() * 2); // long paths (\\?\ and the like)
    }
}

void Init(int argc, char** argv)
{
    // The C runtime's argv is in the ANSI code page and loses letters that
    // page lacks; the wide command line has them all.
    std::vector<std::string> args;
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i)
            args.push_back(Utf8FromWide(wide[i]));
        LocalFree(wide);
    } else {
        args.assign(argv, argv + argc);
    }
    RecordCommandLine(std::move(args));
    if (!begunMark)
        begunMark = CreateEventW(nullptr, TRUE, FALSE, BegunMarkName(GetCurrentProcessId()).c_str());
    if (!programLock) {
        // Held for the life of the process; the system lets it go at the end.
        const HANDLE self = OpenForQuery(ProgramPath());
        if (self != INVALID_HANDLE_VALUE) {
            programLock = TakeLock(self);
            CloseHandle(self);
        }
    }
}

void EndUnbegunRuns(const std::vector<std::string>& fileNames, int olderThanMs)
{
    // The system starts a program's first thread suspended and lets it run
    // only at the end of the start; a starter that dies in between leaves it
    // waiting for ever, holding its file. Such a process is known by its
    // missing mark of a begun run (Init) long after it was created.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    // Each file's name without its folder: what the process list shows.
    std::vector<std::wstring> bases;
    for (const std::string& fileName : fileNames) {
        const size_t sep = LastSeparator(fileName);
        bases.push_back(WideFromUtf8(sep == std::string::npos ? fileName : fileName.substr(sep + 1)));
    }
    const auto begun = [](DWORD processId) {
        const HANDLE mark = OpenEventW(SYNCHRONIZE, FALSE, BegunMarkName(processId).c_str());
        if (mark)
            CloseHandle(mark);
        return mark != nullptr;
    };
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        size_t named = 0;
        while (named < bases.size() && _wcsicmp(entry.szExeFile, bases[named].c_str()) != 0)
            ++named;
        if (named == bases.size() || entry.th32ProcessID == GetCurrentProcessId() || begun(entry.th32ProcessID))
            continue;
        const std::string& fileName = fileNames[named];
        const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                           entry.th32ProcessID);
        if (!process)
            continue;
        std::wstring image(32768, L'\0');
        DWORD size = static_cast<DWORD>(image.size());
        FILETIME created, exited, kernel, user, now;
        GetSystemTimeAsFileTime(&now);
        if (QueryFullProcessImageNameW(process, 0, image.data(), &size)
            && SameFile(Utf8FromWide(image.data(), static_cast<int>(size)), fileName)
            && GetProcessTimes(process, &created, &exited, &kernel, &user)
            && Ticks100ns(now) - Ticks100ns(created) > olderThanMs * 10000LL && !begun(entry.th32ProcessID)) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 5000);
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
}

void QuietErrors()
{
    // No "drive not ready" box, no box for a crash and none for a file that
    // cannot be found: the run ends (or fails) on its own.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

bool IsBareFileName(const std::string& name)
{
    // Every separator of a path, and the drive or stream colon.
    return !name.empty() && name.find_first_of("\\/:") == std::string::npos;
}

std::string ProgramImageName()
{
    // Nobody can take a running program's path from it here.
    return ProgramPath();
}

std::string ProgramDir()
{
    const std::string path = ProgramPath();
    const size_t sep = LastSeparator(path);
    return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

std::string ProgramFileName()
{
    const std::string path = ProgramPath();
    const size_t sep = LastSeparator(path);
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

void SetCurrentDir(const std::string& dir)
{
    if (!SetCurrentDirectoryW(WideFromUtf8(dir).c_str())) {
        // Not examined, as on the target system.
    }
}

bool FileInUse(const std::string& fileName)
{
    if (Locked(fileName))
        return true;
    // A program of somebody else's: a running program's file, like any file
    // somebody holds without sharing writes, cannot be opened for writing
    // (error 32).
    const HANDLE h = CreateFileW(WideFileName(fileName).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

bool DeleteFile(const std::string& fileName)
{
    // The system refuses a running program's file and a read-only one by
    // itself; a run of ours that has not yet been mapped holds its lock.
    if (Locked(fileName))
        return false;
    if (DeleteFileW(WideFileName(fileName).c_str()))
        return true;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool FileExists(const std::string& fileName)
{
    return Attributes(fileName) != INVALID_FILE_ATTRIBUTES;
}

bool IsPlainFile(const std::string& fileName)
{
    const DWORD a = Attributes(fileName);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void ReplaceFile(const std::string& fileName, const std::string& data, unsigned mode, bool flush)
{
    // Through the fresh file of a replacement, which is created exclusively
    // and held until it has taken the name: two writers of one name never
    // write into one fresh file, the second is refused.
    TFileReplacement fresh(fileName, mode);
    WriteAll(fresh.Handle(), data);
    fresh.Commit(flush);
}

// The fresh file of a streaming replacement: created exclusively beside the
// name and held (only readers may open it besides us; deletion and renaming
// stay allowed so that the rename and a Ctrl+C can work on it while it is
// open). The data goes through a C runtime descriptor over the handle, in
// binary mode, so the writer is the same as for standard output.
struct TFileReplacement::TFresh {
    std::wstring Name;
    std::wstring Target;
    std::string Shown; // the target's name as the caller gave it
    HANDLE File = INVALID_HANDLE_VALUE;
    int Fd = -1;
    bool ReadOnly = false;

    ~TFresh() { Remove(); }

    void Close()
    {
        if (Fd >= 0)
            _close(Fd); // closes the handle as well
        else if (File != INVALID_HANDLE_VALUE)
            CloseHandle(File);
        Fd = -1;
        File = INVALID_HANDLE_VALUE;
    }

    // Marked for deletion through our own handle, so that no file another
    // run has put under the name meanwhile is taken; gone once it is closed.
    void Remove()
    {
        if (File == INVALID_HANDLE_VALUE)
            return;
        // (Its one member is named by the A/W macro undone above.)
        FILE_DISPOSITION_INFO gone{TRUE};
        if (!SetFileInformationByHandle(File, FileDispositionInfo, &gone, sizeof gone))
            DeleteFileW(Name.c_str());
        Close();
    }
};

TFileReplacement::TFileReplacement(const std::string& fileName, unsigned mode)
    : F(std::make_unique<TFresh>()), FName(fileName + ".tavelk-new")
{
    F->Name = WideFileName(FName);
    F->Target = WideFileName(fileName);
    F->Shown = fileName;
    F->ReadOnly = (mode & 0222) == 0;
    // A leftover of a killed run goes first, unless a running writer holds it.
    RemoveLeftover(fileName);
    F->File = CreateFileW(F->Name.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (F->File == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        F.reset();
        throw EFCreateError("Cannot create file " + fileName, SystemErrorMessage(error));
    }
    F->Fd = _open_osfhandle(reinterpret_cast<intptr_t>(F->File), _O_WRONLY | _O_BINARY);
    if (F->Fd < 0) {
        F.reset();
        throw EFCreateError("Cannot create file " + fileName, "Too many open files");
    }
}

TFileReplacement::~TFileReplacement() = default;

int TFileReplacement::Handle() const
{
    return F ? F->Fd : -1;
}

const std::string& TFileReplacement::FreshName() const
{
    return FName;
}

void TFileReplacement::Discard()
{
    F.reset();
}

void TFileReplacement::Commit(bool flush)
{
    if (!F)
        return;
    if (flush && !FlushFileBuffers(F->File)) {
        const DWORD error = GetLastError();
        Discard();
        throw EWriteError("Stream write error", SystemErrorMessage(error));
    }
    if (F->ReadOnly) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
        SetFileInformationByHandle(F->File, FileBasicInfo, &basic, sizeof basic);
    }
    // The rename replaces the old file in one step; with write-through it
    // returns only once the new directory entry is on the disk. Windows
    // refuses to replace a read-only file (Linux does not ask): the old
    // file's read-only bit goes just before and comes back if the rename
    // fails.
    const DWORD how = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
    const DWORD old = GetFileAttributesW(F->Target.c_str());
    const bool oldReadOnly = old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY) != 0;
    if (oldReadOnly)
        SetFileAttributesW(F->Target.c_str(), old & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // A folder under the name refuses with "access denied" too, for good.
    const bool folder = old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY) != 0;
    DWORD error = 0;
    if (!WithPatience([&] { return MoveFileExW(F->Name.c_str(), F->Target.c_str(), how) != 0; }, error,
                      folder ? 0 : BusyPatienceMs)) {
        if (oldReadOnly)
            SetFileAttributesW(F->Target.c_str(), old);
        const std::string target = F->Shown;
        if (F->ReadOnly) {
            FILE_BASIC_INFO basic{};
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            SetFileInformationByHandle(F->File, FileBasicInfo, &basic, sizeof basic);
        }
        Discard();
        throw EFCreateError("Cannot create file " + target, SystemErrorMessage(error));
    }
    F->Close();
    F.reset();
}

TFileLock ReplaceIdleFile(const std::string& fileName, const std::string& data, unsigned mode, bool flush)
{
    // The new file's lock is taken from before it takes the name; holding the
    // fresh file keeps every other writer of the name away between the test
    // and the rename.
    TFileReplacement fresh(fileName, mode);
    WriteAll(fresh.Handle(), data);
    const HANDLE lock = TakeLock(reinterpret_cast<HANDLE>(_get_osfhandle(fresh.Handle())));
    if (!lock)
        throw EFCreateError("Cannot create file " + fileName, SystemErrorMessage(GetLastError()));
    TFileLock held(AsFd(lock));
    if (FileInUse(fileName))
        throw EFCreateError("Cannot create file " + fileName, SystemErrorMessage(ERROR_SHARING_VIOLATION));
    fresh.Commit(flush);
    return held;
}

void RemoveLeftover(const std::string& fileName)
{
    // Opened with no sharing at all, which fails while its writer has it
    // open; a read-only leftover (a killed run's fresh file of a read-only
    // mode) is made writable through that handle, which the system requires
    // before it deletes a file.
    const HANDLE h = CreateFileW(WideFileName(fileName + ".tavelk-new").c_str(), DELETE | FILE_WRITE_ATTRIBUTES, 0,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(h);
}

bool IsReadOnly(const std::string& fileName)
{
    const DWORD a = Attributes(fileName);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0;
}

void ClearReadOnly(const std::string& fileName)
{
    const std::wstring wide = WideFileName(fileName);
    const DWORD a = GetFileAttributesW(wide.c_str());
    if (a != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(wide.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

unsigned ProgramFileMode()
{
    // The attribute read-only is the only permission a Windows file carries.
    return IsReadOnly(ProgramPath()) ? 0555 : 0755;
}

bool SameFile(const std::string& a, const std::string& b)
{
    // Windows answers GetFileInformationByHandle only on a handle that may
    // read attributes (wine answers on any).
    const auto identity = [](const std::string& name, BY_HANDLE_FILE_INFORMATION& info) {
        const HANDLE h = OpenForQuery(name);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        const bool ok = GetFileInformationByHandle(h, &info) != 0;
        CloseHandle(h);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION ia, ib;
    return identity(a, ia) && identity(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber
        && ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

TStartResult StartProgram(const std::string& fileName, const std::string& argument)
{
    return StartProgram(fileName, std::vector<std::string>{argument});
}

TStartResult StartProgram(const std::string& fileName, const std::vector<std::string>& arguments,
                          const TFileLock* handOn)
{
    const std::wstring path = StartPath(fileName);
    std::wstring commandLine = QuoteArgument(path);
    for (const std::string& argument : arguments)
        commandLine += L" " + QuoteArgument(WideFromUtf8(argument));
    // A lock handed on is inherited: the program holds it from its first step
    // to its end, whatever becomes of us meanwhile. It is the one handle the
    // program inherits.
    HANDLE inherited = nullptr;
    if (handOn && handOn->Handle() != -1)
        DuplicateHandle(GetCurrentProcess(), AsHandle(handOn->Handle()), GetCurrentProcess(), &inherited, 0, TRUE,
                        DUPLICATE_SAME_ACCESS);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    std::vector<char> attributes;
    if (inherited) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size)
            || !UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                          sizeof inherited, nullptr, nullptr))
            startup.lpAttributeList = nullptr;
    }
    // A process group of its own: a Ctrl+C meant for the caller's console
    // does not reach it (the counterpart of a session of its own).
    PROCESS_INFORMATION process{};
    const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT
        | (startup.lpAttributeList ? EXTENDED_STARTUPINFO_PRESENT : 0);
    TStartResult result;
    result.Started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr,
                                    startup.lpAttributeList != nullptr, flags, nullptr, nullptr,
                                    &startup.StartupInfo, &process)
        != 0;
    if (result.Started) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        const DWORD error = GetLastError();
        result.Busy = Busy(error);
        result.Reason = SystemErrorMessage(error);
    }
    if (startup.lpAttributeList)
        DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (inherited)
        CloseHandle(inherited);
    return result;
}

std::string CannotStartFrom(const std::string& fileName)
{
    // Below MAX_PATH every Windows starts a program. From a longer path only
    // a process that takes long paths (our manifest says it does, and the
    // system's long-path setting must be on) may, depending on the version;
    // wine cannot, and its CreateProcessW has been seen to corrupt the
    // caller's memory when given such a path, so without long paths it is
    // never asked. With them, the system is asked by the very start
    // StartProgram makes, suspended and ended before the program has run
    // anything; a file that is not there yet is taken as startable.
    const std::wstring path = StartPath(fileName);
    if (path.size() < MAX_PATH)
        return {};
    using TAreLongPathsEnabled = BOOLEAN(WINAPI*)();
    const auto enabled = reinterpret_cast<TAreLongPathsEnabled>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlAreLongPathsEnabled")));
    if (!enabled || !enabled())
        return "the path of \"" + Utf8FromWide(path.substr(path.find_last_of(L"\\/") + 1)) + "\" is "
            + std::to_string(path.size()) + " characters long, and this system starts programs only from paths "
            "shorter than " + std::to_string(MAX_PATH) + " characters";
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return {};
    std::wstring commandLine = QuoteArgument(path);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process)) {
        TerminateProcess(process.hProcess, 0);
        WaitForSingleObject(process.hProcess, 5000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return {};
    }
    const DWORD error = GetLastError();
    if (Busy(error))
        return {};
    std::string reason = SystemErrorMessage(error);
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' '))
        reason.pop_back();
    return "the system refuses to start a program from this folder, whose path is " + std::to_string(path.size())
        + " characters long (" + reason + ")";
}

uint32_t GetTickCount()
{
    return ::GetTickCount();
}

} // namespace System
