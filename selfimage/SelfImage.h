// The program's own executable file as a store of named blocks, and the commit
// of a changed image by self-replacement through a temporary copy.
//
// Block layout: "SO!#" + NAME, the payload's raw bytes, "EO!#" + NAME, with NAME
// upper-cased (ASCII letters only). The markers are built at run time from
// lower-case prefixes so that the executable itself never contains them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TMemoryStream;
class TStream;

// The image of the program's own file, as last loaded plus changes in memory;
// empty means not loaded.
extern std::string SelfImage;

// In the temporary-copy role: the file name of the program to replace.
extern std::string TargetFileName;

// --- Blocks. No I/O except LoadSelfImage and the loads that
// ReadBlock and AddBlock make when SelfImage is empty.
void LoadSelfImage();
std::string ReadBlock(const std::string& name);
void RemoveBlock(const std::string& name, std::string& image);
void AppendBlock(const std::string& name, const std::string& payload, std::string& image);
void AddBlock(const std::string& name, const std::string& payload);
std::string StreamToText(TStream& stream);

// The same without copying a document that may be as large as memory allows:
// ReadBlockView gives the payload as a view into SelfImage, valid until
// SelfImage changes; the payload of AppendBlock and AddBlock is moved in,
// its memory given back as it is copied; StreamToText takes the memory
// stream's bytes and leaves the stream empty at position 0.
std::string_view ReadBlockView(const std::string& name);
void AppendBlock(const std::string& name, std::string&& payload, std::string& image);
void AddBlock(const std::string& name, std::string&& payload);
std::string StreamToText(TMemoryStream&& stream);

// Upper-casing of the ASCII letters a to z only; the markers of a block name.
std::string UpperCase(const std::string& text);
std::string StartMarker(const std::string& name);
std::string EndMarker(const std::string& name);

// --- Commit and hand-off.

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
// nothing and the program goes on.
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
// argument (empty, with '/', naming no existing file, naming itself, or
// "deltemp"), a wait longer than HandOffTimeoutMs, or a replacement that could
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
