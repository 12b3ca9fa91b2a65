// Where -o puts the document. A regular file (or a name that does not exist
// yet) is written, as the document arrives, through the platform's file
// replacement: a fresh file beside it, renamed over the name only when the
// document is complete. A failed request leaves no file behind, and an
// existing file is never left half-replaced.
// Something that is not a regular file (/dev/null, a pipe) cannot be replaced
// that way and is written directly.
#pragma once

#include "Files.h"
#include "OutputPlace.h"
#include "TRemovalOnSignal.h"

#include <memory>
#include <string>

class TOutputFile {
public:
    // Raises Exception with "<name>: <system text>" when the place cannot be
    // written (a directory, an unwritable file), or the replacement's error
    // when the fresh file cannot be made (a missing or unwritable folder).
    explicit TOutputFile(const std::string& name);
    // Discards an uncommitted temporary file.
    ~TOutputFile();
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    int Fd() const { return FFd; }
    // The fresh file's name; empty when the target is written directly.
    const std::string& TempName() const { return FTempName; }
    // The name the document ends up under (a symbolic link's target).
    const std::string& FinalName() const { return FFinalName; }

    // Flushes the document to the disk and renames it over the final name.
    // Raises Exception when that fails; the temporary file is then removed.
    void Commit();
    // Removes the temporary file; nothing else changes.
    void Discard();

private:
    void CloseFd();

    std::string FFinalName;
    std::string FTempName;
    std::unique_ptr<System::TFileReplacement> FReplacement; // none when written directly
    int FFd = -1;
    bool FDone = false;
    TRemovalOnSignal FRemoval; // the fresh file, while it is one
};
