// The operating-system services on the Win32 API, with wide-character calls
// throughout (names are UTF-8 texts on our side). Windows itself refuses to
// delete or overwrite a running program's file, so the program lock of the
// Linux build is not needed here: FileInUse asks the system whether the file
// may be opened for writing.
#include "System.h"

#include "CommandLine.h"
#include "Exception.h"
#include "Streams.h"
#include "WinText.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

// windows.h names its A/W pairs by macros; ours are plain functions.
#undef DeleteFile
#undef ReplaceFile

#include <vector>

namespace {

size_t LastSeparator(const std::string& path)
{
    return path.find_last_of("\\/:");
}

DWORD Attributes(const std::string& fileName)
{
    return GetFileAttributesW(WideFromUtf8(fileName).c_str());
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

} // namespace

// The system itself refuses to overwrite or delete a running program's file,
// so no lock of ours is ever taken here: a TFileLock stays empty.
TFileLock::TFileLock(TFileLock&& other) noexcept : Fd(other.Fd)
{
    other.Fd = -1;
}

TFileLock& TFileLock::operator=(TFileLock&& other) noexcept
{
    Fd = other.Fd;
    other.Fd = -1;
    return *this;
}

TFileLock::~TFileLock() = default;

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
    // A running program's file, like any file somebody holds without
    // sharing writes, cannot be opened for writing (error 32).
    const HANDLE h = CreateFileW(WideFromUtf8(fileName).c_str(), GENERIC_WRITE,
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
    // The system refuses a running program's file and a read-only one by itself.
    if (DeleteFileW(WideFromUtf8(fileName).c_str()))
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
    const std::string fresh = fileName + ".tavelk-new";
    const std::wstring wideFresh = WideFromUtf8(fresh);
    // A leftover of a killed run may carry the read-only attribute.
    SetFileAttributesW(wideFresh.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(wideFresh.c_str());
    try {
        TFileStream file(fresh, TFileMode::Create);
        file.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
        if (flush)
            file.Flush();
    } catch (const EFCreateError&) {
        DeleteFileW(wideFresh.c_str());
        throw EFCreateError("Cannot create file " + fileName);
    } catch (...) {
        DeleteFileW(wideFresh.c_str());
        throw;
    }
    // Of the permission bits only "nobody may write" has a counterpart here.
    if ((mode & 0222) == 0)
        SetFileAttributesW(wideFresh.c_str(), FILE_ATTRIBUTE_READONLY);
    // The rename replaces the old file in one step; with write-through it
    // returns only once the new directory entry is on the disk.
    const DWORD how = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
    if (!MoveFileExW(wideFresh.c_str(), WideFromUtf8(fileName).c_str(), how)) {
        const DWORD error = GetLastError();
        SetFileAttributesW(wideFresh.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(wideFresh.c_str());
        throw EFCreateError("Cannot create file " + fileName + " (" + SystemErrorMessage(error) + ")");
    }
}

// The fresh file of a streaming replacement: created exclusively beside the
// name and held (only readers may open it besides us; deletion and renaming
// stay allowed so that the rename and a Ctrl+C can work on it while it is
// open). The data goes through a C runtime descriptor over the handle, in
// binary mode, so the writer is the same as for standard output.
struct TFileReplacement::TFresh {
    std::wstring Name;
    std::wstring Target;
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
    F->Name = WideFromUtf8(FName);
    F->Target = WideFromUtf8(fileName);
    F->ReadOnly = (mode & 0222) == 0;
    // A leftover of a killed run goes first, unless a running writer holds it.
    RemoveLeftover(fileName);
    F->File = CreateFileW(F->Name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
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
    // returns only once the new directory entry is on the disk.
    const DWORD how = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
    if (!MoveFileExW(F->Name.c_str(), F->Target.c_str(), how)) {
        const DWORD error = GetLastError();
        const std::string target = Utf8FromWide(F->Target);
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
    // The rename would fail on a running program's file all the same; the
    // test spares the writing of the fresh file.
    if (FileInUse(fileName))
        throw EFCreateError("Cannot create file " + fileName);
    ReplaceFile(fileName, data, mode, flush);
    return TFileLock();
}

void RemoveLeftover(const std::string& fileName)
{
    // Opened with no sharing at all, which fails while its writer has it
    // open; closing the handle then deletes it.
    const HANDLE h = CreateFileW(WideFromUtf8(fileName + ".tavelk-new").c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

bool IsReadOnly(const std::string& fileName)
{
    const DWORD a = Attributes(fileName);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0;
}

void ClearReadOnly(const std::string& fileName)
{
    const std::wstring wide = WideFromUtf8(fileName);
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
    const auto identity = [](const std::string& name, BY_HANDLE_FILE_INFORMATION& info) {
        const HANDLE h = CreateFileW(WideFromUtf8(name).c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

void StartProgram(const std::string& fileName, const std::string& argument)
{
    StartProgram(fileName, std::vector<std::string>{argument});
}

void StartProgram(const std::string& fileName, const std::vector<std::string>& arguments, const TFileLock*)
{
    std::wstring path = WideFromUtf8(fileName);
    if (fileName.find_first_of("\\/:") == std::string::npos) {
        // From the current directory, never from the search path.
        const DWORD n = GetCurrentDirectoryW(0, nullptr);
        std::wstring dir(n, L'\0');
        const DWORD m = GetCurrentDirectoryW(n, dir.data());
        dir.resize(m);
        if (!dir.empty() && dir.back() != L'\\')
            dir.push_back(L'\\');
        path = dir + path;
    }
    std::wstring commandLine = QuoteArgument(path);
    for (const std::string& argument : arguments)
        commandLine += L" " + QuoteArgument(WideFromUtf8(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // A process group of its own: a Ctrl+C meant for the caller's console
    // does not reach it (the counterpart of a session of its own). No handle
    // of ours is inherited.
    if (CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

uint32_t GetTickCount()
{
    return ::GetTickCount();
}

} // namespace System
