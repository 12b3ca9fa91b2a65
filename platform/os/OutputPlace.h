// Where a program's output goes when the user names a place for it
// (tavelk-get -o): what stands under the name now decides how it is written.
// A plain file, or a name not there yet, is replaced as a whole once the
// output is complete (System::TFileReplacement); a device or a pipe has
// nothing to replace and is written directly.
#pragma once

#include <string>

struct TOutputPlace {
    // A device or a pipe (on Windows also NUL, CON, a named pipe), opened
    // for writing; -1 for a plain file or a name that is not there yet.
    int DirectFd = -1;
    // The name a replacement goes to: what a symbolic link points at (POSIX),
    // the name itself otherwise.
    std::string FinalName;
    // The permission bits of the replacement: those of the file it replaces,
    // else 0666 less the umask (on Windows only the read-only attribute has
    // a counterpart, and a read-only file is refused).
    unsigned Mode = 0666;
};

// Raises Exception "<name>: <system text>" when the place cannot be
// written: a directory, a file its user may not write, a device that does
// not open.
TOutputPlace LookAtOutputPlace(const std::string& name);
// Closes a DirectFd.
void CloseOutputPlace(int fd);
