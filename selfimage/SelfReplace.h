// The commit by self-replacement: a changed image is written to a temporary
// copy of the program ("temp0a0.exe"), which replaces the program's file and
// starts it again; and the start-up hand-off that plays each run's part.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// In the temporary-copy role: the file name of the program to replace.
extern std::string TargetFileName;

// Stores a document and the window's position in the program's file in one
// step, as Fetch and Purge do: the file's current image is loaded, its
// "HTMLData", "Left" and "Top" blocks give way to the document (no block when
// it is empty) and the position, and the image is committed
// (CommitSelfImage). The document is moved into the image, never copied
// beside it. Raises as LoadSelfImage and CommitSelfImage do.
void StoreDocument(std::string document, int left, int top);

// Writes the image under the name (relative names lie in the program's
// directory), never in place: a sibling file is written, flushed to disk and
// renamed over the name, so the file is at every moment whole-old or
// whole-new. The file gets the program file's permission bits plus the
// owner's write bit ("normal attributes"). Empty image: nothing happens.
// Raises "Cannot create file %s" / "Stream write error"; the named file is
// then untouched.
void WriteImageFile(const std::string& image, const std::string& fileName);

// Writes SelfImage to "temp0a0.exe" (as WriteImageFile, but not flushed to
// disk: the program's file never depends on the copy), starts it with the
// own file name (EncodeTargetName) and posts the terminate request. Empty
// SelfImage: nothing happens. While a run holds "temp0a0.exe" (another
// commit on its way) it raises "Cannot create file temp0a0.exe", starts
// nothing and the program goes on. Where the system cannot start a program
// from the program's folder (System::CannotStartFrom: a path too long for
// it), it raises before writing anything. A start refused for the moment (a
// virus scanner holding the fresh copy) is tried again for a few seconds;
// one that fails in the end raises "Cannot start temp0a0.exe: <why>...",
// removes the copy where it can, and the program goes on, its file as it was.
void CommitSelfImage();

// The start-up step; run once after System::Init and before the main window.
// Sets the current directory to the program's directory, then by role:
//  - not the temporary copy: removes what a commit killed on the way left
//    (the fresh files "<own name>.tavelk-new" and "temp0a0.exe.tavelk-new",
//    and "temp0a0.exe") unless a running program holds it.
//  - "deltemp" as first argument: deletes "temp0a0.exe" once the temporary
//    copy has exited (retrying every 10 ms; absent counts as done).
//  - own file name "TEMP0A0.EXE" (any case): waits until the program named by
//    the first argument has exited, replaces its file with SelfImage, starts
//    it with "deltemp" and posts the terminate request.
// Returns true when the run goes on as the protocol says: the main window is
// created and the loop run (it ends at once in the temporary-copy role).
// Returns false when the run cannot go on: a temporary copy without a usable
// argument (empty, not a bare file name (System::IsBareFileName: no folder,
// and on Windows no drive or stream), naming no existing file, naming itself,
// or "deltemp"), a wait longer than HandOffTimeoutMs, or a replacement that could
// not be written. Then a message is on standard error, the terminate request
// is posted and the caller should end the process without showing a window.
// The program's file is as it was; when it was a usable target, the copy has
// started it again with "deltemp" and the reason (see HandOffFailure), and
// that run removes the copy. Never raises.
bool StartupHandOff();

// In a run started again by a temporary copy that could not replace the
// program's file: why, to be shown to the user once. Empty otherwise.
std::string HandOffFailure();

// True when this run is the temporary copy (its own file name, upper-cased,
// is "TEMP0A0.EXE"): the run that StartupHandOff makes replace the program's
// file. Known from the start, so that the program can decide before anything
// else what this run needs.
bool RunsAsTemporaryCopy();

// Bound of each wait of the hand-off, in milliseconds.
extern int HandOffTimeoutMs;

// Asked by the temporary copy when it cannot start the program again from
// its file (after some seconds of retries: a virus scanner that keeps the
// fresh file, say), with why; true to try once more. Nobody left running
// would see a message on standard error, so the program sets this to ask
// its user. Empty (the default): the copy ends with the message.
extern std::function<bool(const std::string& why)> AskToRetryStart;

// Returns after that many milliseconds, dispatching pending events meanwhile.
void WaitPumping(int milliseconds);
// WaitPumping's test: now lies before the deadline, both taken as signed
// 32-bit numbers, so a deadline past the sign boundary has already passed.
bool TickBefore(uint32_t now, uint32_t deadline);
std::string EncodeSpaces(const std::string& text);
std::string DecodeSpaces(const std::string& text);

// The temporary copy's argument for the program's file name. A name without
// "?" travels as EncodeSpaces gives it. A name with "?" would not come back
// from DecodeSpaces ("a?b" would turn into "a b", another file), so it travels
// as a blank followed by the name as it stands: EncodeSpaces never yields a
// blank, so a leading blank tells the two forms apart, and each form gives
// back exactly the name it was made from.
std::string EncodeTargetName(const std::string& fileName);
std::string DecodeTargetName(const std::string& argument);
