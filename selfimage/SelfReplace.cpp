// The commit by self-replacement and the start-up hand-off, in a sound form
// for Linux and Windows alike: the waits end when the other run's program
// lock is gone (System::Init), the program's file is replaced by a rename
// (on Windows a move with replace and write-through) and never deleted, and
// every wait is bounded.
#include "SelfReplace.h"

#include "SelfImage.h"

#include "Application.h"
#include "Exception.h"
#include "Files.h"
#include "Processes.h"
#include "ProgramFile.h"
#include "TickCount.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

std::string TargetFileName;
int HandOffTimeoutMs = 30000;
std::function<bool(const std::string&)> AskToRetryStart;

namespace {

const char TempFileName[] = "temp0a0.exe";
const char CleanupArgument[] = "deltemp";
const int RetryWaitMs = 10;
// A run of the exchange reaches its first step within this time of its start,
// unless its starter died while starting it (System::EndUnbegunRuns).
const int NeverBegunMs = 3000;

// A virus scanner opens each fresh program for a moment, often without
// sharing, and the system refuses to start it meanwhile (a busy start). Such
// a start is tried again for this long in all, with pauses that grow from
// RetryWaitMs to MaxBusyPauseMs.
const int BusyPatienceMs = 5000;
const int MaxBusyPauseMs = 500;

// Why the temporary copy that started this run could not replace its file.
std::string FailureText;

System::TStartResult StartPatiently(const std::string& fileName, const std::vector<std::string>& arguments,
                                    const TFileLock* handOn = nullptr)
{
    int pause = RetryWaitMs;
    for (int waited = 0;; waited += pause, pause = std::min(pause * 2, MaxBusyPauseMs)) {
        System::TStartResult result = System::StartProgram(fileName, arguments, handOn);
        if (result.Started || !result.Busy || waited >= BusyPatienceMs)
            return result;
        WaitPumping(pause);
    }
}

// Prints why the run cannot go on and asks the loop to end.
bool Fail(const std::string& why)
{
    std::fprintf(stderr, "tavelk: %s\n", why.c_str());
    std::fflush(stderr);
    Application::Terminate();
    return false;
}

// The temporary copy's last step: the program is started again from its
// file, which holds what it should (the new image, or the old one given
// back, as state says). Nobody may be left without a program: when the
// system keeps refusing the start, the user is asked (AskToRetryStart) until
// it starts or the user gives up; then the copy ends with why, and the
// program's next start removes the copy.
bool Restart(const std::vector<std::string>& arguments, const std::string& state)
{
    for (;;) {
        const System::TStartResult started = StartPatiently(TargetFileName, arguments);
        if (started.Started)
            return true;
        const std::string why = "\"" + TargetFileName + "\" " + state + ", but it could not be started again: "
            + started.Reason + ".";
        if (!AskToRetryStart || !AskToRetryStart(why))
            return Fail(why + " Start it again yourself.");
    }
}

// The temporary copy could not replace the program's file, which is still
// whole and as it was. It is started again from that file, with the reason
// for it to show, and as any restarted run it removes this copy.
bool GiveBack(const std::string& reason)
{
    const std::string why = "\"" + TargetFileName + "\" was not replaced: " + reason;
    if (!Restart({CleanupArgument, why + ". The file is as it was; nothing was stored."}, "was not replaced"))
        return false;
    return Fail(why);
}

// Tries until attempt() succeeds, waiting RetryWaitMs between two tries;
// false when HandOffTimeoutMs has passed first.
bool Retry(const std::function<bool()>& attempt)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HandOffTimeoutMs);
    while (!attempt()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        WaitPumping(RetryWaitMs);
    }
    return true;
}

} // namespace

std::string HandOffFailure()
{
    return FailureText;
}

bool TickBefore(uint32_t now, uint32_t deadline)
{
    return static_cast<int32_t>(now) < static_cast<int32_t>(deadline);
}

void WaitPumping(int milliseconds)
{
    // Signed 32-bit compare as on the target system: a deadline past the sign
    // boundary ends the wait at once. The 1 ms sleep between passes keeps the
    // wait from burning a core; events are still dispatched every pass.
    const uint32_t deadline = System::GetTickCount() + static_cast<uint32_t>(milliseconds);
    while (TickBefore(System::GetTickCount(), deadline)) {
        Application::ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void WriteImageFile(const std::string& image, const std::string& fileName)
{
    // The file gets exactly the program's mode, writable, as the target
    // system's "normal attributes".
    if (image.empty())
        return;
    System::SetCurrentDir(System::ProgramDir());
    System::ReplaceFile(fileName, image, System::ProgramFileMode() | 0200, true);
}

void CommitSelfImage()
{
    if (SelfImage.empty())
        return;
    // The temporary copy is not flushed: the program's file does not depend
    // on it. Should the machine fail before the copy has replaced the
    // program's file, that file is still the old one, and the next commit
    // writes the copy anew; the copy itself reads its image from the cache.
    //
    // While a run holds "temp0a0.exe" (another commit on its way), it cannot
    // be written: "Cannot create file temp0a0.exe" passes out, nothing is
    // started and this run goes on. From before it takes its name, the new
    // copy is held by this run and then by the copy itself, so no other
    // commit can take it over on the way.
    //
    // A copy that cannot replace the program's file and start it again would
    // leave nobody running; where the system cannot start a program from
    // this folder (a path too long for it), the commit ends before anything
    // is written.
    for (const std::string& program : {System::ProgramPath(), System::ProgramDir() + TempFileName})
        if (const std::string why = System::CannotStartFrom(program); !why.empty())
            throw Exception("Nothing can be stored here: " + why
                            + ". Move the program to a folder with a shorter path.");
    System::SetCurrentDir(System::ProgramDir());
    TFileLock copyLock = System::ReplaceIdleFile(TempFileName, SelfImage, System::ProgramFileMode() | 0200, false);
    const System::TStartResult started =
        StartPatiently(TempFileName, {EncodeTargetName(System::ProgramFileName())}, &copyLock);
    if (!started.Started) {
        // Nothing has changed but the copy, which goes (or, while somebody
        // still holds it, the next start removes it); this run goes on.
        copyLock = TFileLock();
        System::DeleteFile(TempFileName);
        throw Exception(std::string("Cannot start ") + TempFileName + ": " + started.Reason
                        + ". Nothing was stored; the program's file is as it was.");
    }
    Application::Terminate();
}

bool RunsAsTemporaryCopy()
{
    return UpperCase(System::ProgramFileName()) == UpperCase(TempFileName);
}

void StoreDocument(std::string document, int left, int top)
{
    LoadSelfImage();
    RemoveBlock("HTMLData", SelfImage);
    RemoveBlock("Left", SelfImage);
    RemoveBlock("Top", SelfImage);
    if (!document.empty())
        AddBlock("HTMLData", std::move(document));
    AddBlock("Left", std::to_string(left));
    AddBlock("Top", std::to_string(top));
    CommitSelfImage();
}

bool StartupHandOff()
{
    System::SetCurrentDir(System::ProgramDir());
    const std::string argument = System::ParamStr(1);
    const bool isTemporaryCopy = UpperCase(System::ProgramFileName()) == UpperCase(TempFileName);

    if (argument == CleanupArgument) {
        FailureText = System::ParamStr(2);
        if (isTemporaryCopy)
            return Fail("the temporary copy was started with \"deltemp\"; nothing was changed");
        const bool deleted = Retry([] {
            if (System::DeleteFile(TempFileName))
                return true;
            // Made writable only once the copy has ended, so that a wait
            // that gives up leaves the file as it was.
            if (!System::FileInUse(TempFileName) && System::IsReadOnly(TempFileName))
                System::ClearReadOnly(TempFileName);
            return false;
        });
        if (!deleted)
            return Fail(std::string(TempFileName) + " could not be deleted within "
                        + std::to_string(HandOffTimeoutMs) + " ms; it is left in place");
    }
    if (!isTemporaryCopy) {
        // Leftovers of a commit whose runs were killed on the way: a copy or
        // a restarted program left unbegun by the death of its starter, the
        // fresh file of a write of our file or of the temporary copy, and the
        // temporary copy. Whatever a live run holds stays.
        System::EndUnbegunRuns({TempFileName, System::ProgramFileName()}, NeverBegunMs);
        System::RemoveLeftover(System::ProgramFileName());
        System::RemoveLeftover(TempFileName);
        System::DeleteFile(TempFileName);
        return true;
    }

    // Temporary-copy role: nobody watches this run, so nothing in it may wait
    // for a person. Only a plain file name of an existing file other than
    // ourselves is a usable target.
    System::QuietErrors();
    TargetFileName = DecodeTargetName(argument);
    if (TargetFileName.empty())
        return Fail("the temporary copy was started without the program's file name; nothing was changed");
    if (!System::IsBareFileName(TargetFileName))
        return Fail("the temporary copy takes a file name without a directory, not \"" + TargetFileName
                    + "\"; nothing was changed");
    if (!System::IsPlainFile(TargetFileName))
        return Fail("there is no file \"" + TargetFileName + "\" to replace; nothing was changed");
    if (System::SameFile(TargetFileName, System::ProgramPath()))
        return Fail("the temporary copy cannot replace itself; nothing was changed");
    try {
        LoadSelfImage();
        // The target's file is replaced by a rename once its program has
        // exited; its read-only bit does not stand in the way of that.
        // A replacement refused while the file is still in use (Windows may
        // keep an ended program's file a moment longer) is tried again
        // within the same bound; any other failure gives the program back.
        const bool replaced = Retry([] {
            if (System::FileInUse(TargetFileName))
                return false;
            try {
                WriteImageFile(SelfImage, TargetFileName);
                return true;
            } catch (const EFCreateError&) {
                if (!System::FileInUse(TargetFileName))
                    throw;
                return false;
            }
        });
        if (!replaced)
            return GiveBack("it is still running after " + std::to_string(HandOffTimeoutMs) + " ms");
    } catch (const EStreamError& e) {
        return GiveBack(e.SystemReason.empty() ? e.Message : e.Message + " (" + e.SystemReason + ")");
    } catch (const std::exception& e) {
        return GiveBack(e.what());
    }
    if (!Restart({CleanupArgument}, "holds the new document"))
        return false;
    Application::Terminate();
    return true;
}

std::string EncodeSpaces(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
        if (c == ' ')
            c = '?';
    return result;
}

std::string DecodeSpaces(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
        if (c == '?')
            c = ' ';
    return result;
}

std::string EncodeTargetName(const std::string& fileName)
{
    if (fileName.find('?') == std::string::npos)
        return EncodeSpaces(fileName);
    return ' ' + fileName;
}

std::string DecodeTargetName(const std::string& argument)
{
    if (!argument.empty() && argument[0] == ' ')
        return argument.substr(1);
    return DecodeSpaces(argument);
}
