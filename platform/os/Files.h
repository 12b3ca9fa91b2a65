// Files as the program needs them: a file replaced whole or not at all
// (ReplaceFile, TFileReplacement), deletion that respects a running
// program's file, the read-only attribute, and the lock that marks a file as
// a running program's.
#pragma once

#include <memory>
#include <string>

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

// True when the name is a file name alone, with nothing that leads elsewhere:
// not empty, no folder separator, and on Windows no drive or stream colon.
bool IsBareFileName(const std::string& name);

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

// True when both names reach the same file.
bool SameFile(const std::string& a, const std::string& b);

// The read-only attribute: true when nobody may write the file.
bool IsReadOnly(const std::string& fileName);
void ClearReadOnly(const std::string& fileName);

} // namespace System
