// The -o target: temporary file, rename on success, removal on failure, and
// removal on the signals that usually end a command (TRemovalOnSignal).
#include "TOutputFile.h"

#include "Exception.h"

#include <memory>

namespace {

// The platform's text with the system's reason after it, as the command line
// shows it: "Cannot create file out.html: Permission denied".
[[noreturn]] void RaiseWithReason(const EStreamError& e)
{
    throw Exception(e.SystemReason.empty() ? e.Message : e.Message + ": " + e.SystemReason);
}

} // namespace

TOutputFile::TOutputFile(const std::string& name)
    : FFinalName(name)
{
    const TOutputPlace place = LookAtOutputPlace(name);
    if (place.DirectFd >= 0) {
        FFd = place.DirectFd;
        return;
    }
    FFinalName = place.FinalName;
    try {
        FReplacement = std::make_unique<System::TFileReplacement>(FFinalName, place.Mode);
    } catch (const EStreamError& e) {
        RaiseWithReason(e);
    }
    FFd = FReplacement->Handle();
    FTempName = FReplacement->FreshName();
    FRemoval.Arm(FTempName);
}

TOutputFile::~TOutputFile()
{
    if (!FDone)
        Discard();
    CloseFd();
}

void TOutputFile::CloseFd()
{
    // The replacement's descriptor is the replacement's to close.
    if (FFd >= 0 && !FReplacement)
        CloseOutputPlace(FFd);
    FFd = -1;
}

void TOutputFile::Commit()
{
    if (FDone)
        return;
    FDone = true;
    if (!FReplacement) {
        CloseFd();
        return;
    }
    FFd = -1;
    // The data reaches the disk before the name points at it, or a crash
    // right after the rename could leave an empty file under the name.
    try {
        FReplacement->Commit(true);
    } catch (const EStreamError& e) {
        FRemoval.Disarm();
        RaiseWithReason(e);
    } catch (...) {
        FRemoval.Disarm();
        throw;
    }
    FRemoval.Disarm();
}

void TOutputFile::Discard()
{
    FDone = true;
    if (FReplacement) {
        FFd = -1;
        FReplacement->Discard();
    }
    CloseFd();
    FRemoval.Disarm();
}
