// Starting programs, and the process-wide manners of a run: whether the
// system may show boxes of its own, and the clean-up of runs that a killed
// starter left unbegun.
#pragma once

#include "Files.h"

#include <string>
#include <vector>

namespace System {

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

// Ends every process that runs from one of the files, was created more than
// olderThanMs ago and has never begun (not reached Init): on Windows a
// program's start lets it run only at its end, so a starter killed in between
// leaves a process that waits for ever and holds its file. One look at the
// process list serves all the files. Nothing elsewhere.
void EndUnbegunRuns(const std::vector<std::string>& fileNames, int olderThanMs);

// For a run that nobody watches: the system shows no box of its own for this
// process (a drive that is not ready, a crash), which would wait for a person.
void QuietErrors();

} // namespace System
