// Program entry: the platform first, then the hand-off of a self-replacement
// in progress, then the main window and the message loop.
#include "Application.h"
#include "Dialogs.h"
#include "Exception.h"
#include "SelfReplace.h"
#include "System.h"
#include "TForm1.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    System::Init(argc, argv);

    // The temporary copy only replaces the program's file and starts it
    // again: it never shows a window and never waits for a person. So it
    // runs on Qt Core alone, with the same hand-off and message pumping; the
    // GUI's start would be most of its run, and the restarted program waits
    // for it to end. Whatever goes wrong here goes to standard error (the
    // default error report), and the restarted program, which reads the same
    // blocks, is the one that shows it.
    if (RunsAsTemporaryCopy()) {
        QCoreApplication app(argc, argv);
        if (!StartupHandOff())
            return 1;
        return Application::Run();
    }

    QApplication app(argc, argv);
    Application::SetExceptionHandler(ShowException);

    // A hand-off that cannot go on has said why on standard error and left
    // every file as it was; a window would only hide that it failed.
    if (!StartupHandOff())
        return 1;

    TForm1 form;
    form.show();
    // Back from a commit that could not replace the program's file: the
    // user learns why, once.
    if (const std::string why = HandOffFailure(); !why.empty())
        ShowException(std::make_exception_ptr(Exception(why)));
    const int code = Application::Run();
    // After a commit the temporary copy waits for this run to end before it
    // can replace the program's file. Nothing is left to save (the copy is
    // written and closed): end at once and let the system take the window and
    // Qt down in one piece, rather than undoing them one object at a time.
    if (Application::Terminated()) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
