// A program that keeps a number inside its own executable file: how many
// times it has been started. Each start shows the number, adds one and
// stores it as the block "Count" at the end of the program's file.
//
// A running program cannot rewrite its own file, so a change is committed
// by self-replacement: CommitSelfImage writes the changed image to a
// temporary copy (temp0a0.exe) beside the program, starts it and asks the
// loop to end. The copy waits until this run has ended, puts the image in
// place of the program's file and starts the program again with the
// argument "deltemp"; that run removes the copy. StartupHandOff plays each
// run's part of this, and must come first in every run.
#include "Application.h" // the event loop: Run
#include "SelfImage.h"   // blocks in the program's file: ReadBlock, RemoveBlock, AppendBlock
#include "SelfReplace.h" // StartupHandOff, CommitSelfImage
#include "ProgramFile.h" // the command line and the program's own file

#include <cstdio>
#include <exception>
#include <string>

// Built on Qt's loop (Tavelk::loop_qt), a program makes Qt's application
// object first; on the library's own loop (Tavelk::loop_own) it needs none.
#ifdef EXAMPLE_QT_LOOP
#include <QCoreApplication>
#endif

int main(int argc, char** argv)
{
    System::Init(argc, argv);
#ifdef EXAMPLE_QT_LOOP
    QCoreApplication app(argc, argv);
#endif
    if (!StartupHandOff()) // it has said why on standard error
        return 1;
    if (RunsAsTemporaryCopy()) // the copy's work is done: the loop ends at once
        return Application::Run();

    try {
        // ReadBlock loads the program's file into SelfImage the first time.
        const std::string stored = ReadBlock("Count");
        const int count = stored.empty() ? 0 : std::stoi(stored);
        if (System::ParamStr(1) == "deltemp") {
            // Started again by the temporary copy, which may have failed.
            if (!HandOffFailure().empty())
                std::printf("Not stored: %s\n", HandOffFailure().c_str());
            else
                std::printf("Stored: %d\n", count);
            return 0;
        }
        std::printf("Started %d times before; storing %d\n", count, count + 1);
        std::fflush(stdout);
        RemoveBlock("Count", SelfImage);
        AppendBlock("Count", std::to_string(count + 1), SelfImage);
        CommitSelfImage();
    } catch (const std::exception& e) { // "Cannot create file temp0a0.exe", ...
        std::fprintf(stderr, "count_starts: %s\n", e.what());
        return 1;
    }
    return Application::Run(); // ends at once: the commit asked it to
}
