// The start-up roles of a run, in the order every run takes them.
#include "ProgramEntry.h"

#include "Application.h"
#include "Exception.h"
#include "SelfReplace.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int RunProgram(TProgramShell& shell)
{
    // The temporary copy only replaces the program's file and starts it
    // again: it never shows a window and never waits for a person. So it
    // runs without the window system, with the same hand-off and message
    // pumping; the window system's start would be most of its run, and the
    // restarted program waits for it to end. Whatever goes wrong here goes
    // to standard error (the default error report), and the restarted
    // program, which reads the same blocks, is the one that shows it.
    if (RunsAsTemporaryCopy()) {
        shell.StartWithoutWindows();
        if (!StartupHandOff())
            return 1;
        return Application::Run();
    }

    shell.StartWithWindows();
    // A hand-off that cannot go on has said why on standard error and left
    // every file as it was; a window would only hide that it failed.
    if (!StartupHandOff())
        return 1;

    shell.ShowMainWindow();
    // Back from a commit that could not replace the program's file: the
    // user learns why, once, in the error box.
    if (const std::string why = HandOffFailure(); !why.empty())
        Application::Guarded([&] { throw Exception(why); });
    const int code = Application::Run();
    // After a commit the temporary copy waits for this run to end before it
    // can replace the program's file. Nothing is left to save (the copy is
    // written and closed): end at once and let the system take the window
    // and its toolkit down in one piece, rather than undoing them one object
    // at a time.
    if (Application::Terminated()) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
