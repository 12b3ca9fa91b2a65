// The running program: its command line and its own executable file.
#pragma once

#include <string>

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

// Full path of the file the running process was started from.
std::string ProgramPath();

// A name that reaches the very file the running process was started from,
// also once another file has taken its path.
std::string ProgramImageName();

// ProgramPath() up to and including its last '/'.
std::string ProgramDir();

// ProgramPath() after its last '/'.
std::string ProgramFileName();

// Permission bits of the program's own executable file (as at Init).
unsigned ProgramFileMode();

} // namespace System
