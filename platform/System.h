// The operating-system services the program relies on: its own path, the
// current directory, deleting files and their read-only attribute, starting a
// program, the tick counter and the command line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A lock this process holds on a file, the mark of a running program on it
// (see FileInUse). Let go when the object goes, unless a program started with
// it (StartProgram) holds it on; that program holds it until it ends.
class TFileLock {
public:
    TFileLock() = default;
    explicit TFileLock(int handle) : Fd(handle) {}
    TFileLock(TFileLock&& other) noexcept;
    TFileLock& operator=(TFileLock&& other) noexcept;
    ~TFileLock();
    int Handle() const { return Fd; }

private:
    int Fd = -1;
};

namespace System {

// Records the command line and takes, for the life of the process, a shared
// lock on the program's own executable file: while any run holds it, DeleteFile
// refuses that file, as the target system refuses to delete a running program,
// and FileInUse says so (on Windows too, where the system's own refusal
// comes only once the program is mapped, and a read-only file is refused
// as read-only before it is refused as running).
// Descriptors inherited beyond the standard three become close-on-exec.
// Call once at the start of main.
void Init(int argc, char** argv);

// Command-line argument i (1 = first after the program); empty when absent.
std::string ParamStr(int i);
int ParamCount();

// True when the name is a file name alone, with nothing that leads elsewhere:
// not empty, no folder separator, and on Windows no drive or stream colon.
bool IsBareFileName(const std::string& name);

// Ends every process that runs from one of the files, was created more than
// olderThanMs ago and has never begun (not reached Init): on Windows a
// program's start lets it run only at its end, so a starter killed in between
// leaves a process that waits for ever and holds its file. One look at the
// process list serves all the files. Nothing elsewhere.
void EndUnbegunRuns(const std::vector<std::string>& fileNames, int olderThanMs);

// For a run that nobody watches: the system shows no box of its own for this
// process (a drive that is not ready, a crash), which would wait for a person.
void QuietErrors();

// Full path of the file the running process was started from.
std::string ProgramPath();

// A name that reaches the very file the running process was started from,
// also once another file has taken its path.
std::string ProgramImageName();

// ProgramPath() up to and including its last '/'.
std::string ProgramDir();

// ProgramPath() after its last '/'.
std::string ProgramFileName();

void SetCurrentDir(const std::string& dir);

// Deletes a file. Refuses (returns false) while the file is the program file
// of a running process, or is read-only, or while another run writes or
// deletes it (ReplaceFile); a file that is absent counts as done.
bool DeleteFile(const std::string& fileName);

// True while a running program (this one included) holds its lock on the file.
bool FileInUse(const std::string& fileName);

// True when the file exists (any kind).
bool FileExists(const std::string& fileName);

// True when the name reaches an existing plain file (through links too).
bool IsPlainFile(const std::string& fileName);

// Writes data to a fresh file beside fileName, "<fileName>.tavelk-new",
// with exactly the permission bits given (whatever the umask), and renames it
// over fileName: the name reaches the old file or the whole new one, never a
// part. With flush, the data and the new directory entry are on the disk when
// it returns. The fresh file is created exclusively and held by this run while
// it is written, so two writers never take each other's half-written file; one
// left by a killed run is removed first. On failure the fresh file is removed,
// fileName is untouched, and EFCreateError ("Cannot create file <fileName>")
// or EWriteError ("Stream write error") is thrown, with the system's reason
// in its SystemReason ("No space left on device"); also when another run is
// writing or deleting fileName at the time ("File exists").
void ReplaceFile(const std::string& fileName, const std::string& data, unsigned mode, bool flush);

// ReplaceFile for data written as it arrives (a download): the fresh sibling
// is created, exclusively and held, when the replacement is made, and takes
// the data through Handle(); Commit flushes it, renames it over fileName and
// flushes the folder. Until Commit, fileName is untouched; a replacement that
// goes uncommitted (Discard, destruction, a failed Commit) removes its fresh
// file. Errors as ReplaceFile's.
class TFileReplacement {
public:
    TFileReplacement(const std::string& fileName, unsigned mode);
    ~TFileReplacement();
    TFileReplacement(const TFileReplacement&) = delete;
    TFileReplacement& operator=(const TFileReplacement&) = delete;

    int Handle() const;
    // The fresh file's name, for whoever must remove it when the process is
    // ended by a signal.
    const std::string& FreshName() const;
    void Commit(bool flush);
    void Discard();

private:
    struct TFresh;
    std::unique_ptr<TFresh> F;
    std::string FName;
};

// ReplaceFile for a file that a program runs from: refused with "Cannot create
// file <fileName>" while a run holds fileName (FileInUse), as the target system
// refuses to create a running program's file. The new file is held by the
// returned lock from before it takes the name, so no other run can take it
// over before the program started from it holds it itself.
TFileLock ReplaceIdleFile(const std::string& fileName, const std::string& data, unsigned mode, bool flush);

// Removes "<fileName>.tavelk-new", the leftover of a write or deletion whose run
// was killed, unless a running writer holds it.
void RemoveLeftover(const std::string& fileName);

// Permission bits of the program's own executable file (as at Init).
unsigned ProgramFileMode();

// True when both names reach the same file.
bool SameFile(const std::string& a, const std::string& b);

// The read-only attribute: true when nobody may write the file.
bool IsReadOnly(const std::string& fileName);
void ClearReadOnly(const std::string& fileName);

// What became of a program start. Busy: the system refused the file only for
// the moment, as it does while somebody else holds it open without sharing
// (a virus scanner reading a fresh program: a sharing violation or "access
// denied" on Windows, "text file busy" on Linux); a later try may succeed.
struct TStartResult {
    bool Started = false;
    bool Busy = false;
    std::string Reason; // the system's words when it did not start
};

// Starts a program, detached (in a session of its own), with one argument
// text, in the current directory. A name without '/' is taken from the current
// directory, not from PATH. The program is the caller's child until the
// caller ends.
TStartResult StartProgram(const std::string& fileName, const std::string& argument);
// The same with any number of arguments, each delivered as it stands, and
// optionally a lock that the program then holds as well, until it ends.
TStartResult StartProgram(const std::string& fileName, const std::vector<std::string>& arguments,
                          const TFileLock* handOn = nullptr);

// Whether the system can start a program from that file, found out without
// running any of it: empty when it can, else why not, in words for the user.
// On Windows a path of MAX_PATH characters or more is the question: wine
// cannot start a program from there, nor can Windows without its long-path
// setting; with it, the program is started suspended and ended before its
// first instruction (a file not yet there counts as startable). Elsewhere,
// and for a shorter path, the answer is yes without a try. A file held for
// the moment (Busy) counts as startable.
std::string CannotStartFrom(const std::string& fileName);

// Milliseconds since an arbitrary start, 32 bits, wrapping.
uint32_t GetTickCount();

} // namespace System
