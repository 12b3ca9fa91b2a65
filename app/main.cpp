// Program entry: the platform first, then the hand-off of a self-replacement
// in progress, then the main window and the message loop.
#include "Application.h"
#include "Dialogs.h"
#include "Exception.h"
#include "SelfImage.h"
#include "System.h"
#include "TForm1.h"

#include <QApplication>

int main(int argc, char** argv)
{
    System::Init(argc, argv);
    QApplication app(argc, argv);
    Application::SetExceptionHandler(ShowException);

    // A hand-off that cannot go on has said why on standard error and left
    // every file as it was; a window would only hide that it failed.
    if (!StartupHandOff())
        return 1;

    // In the temporary-copy role the terminate request is already made and the
    // loop ends as soon as it starts. The window is created all the same, but
    // not shown: it would only flash, and the restarted program waits for this
    // copy to end before it can delete it.
    TForm1 form;
    if (!Application::Terminated()) {
        form.show();
        // Back from a commit that could not replace the program's file: the
        // user learns why, once.
        if (const std::string why = HandOffFailure(); !why.empty())
            ShowException(std::make_exception_ptr(Exception(why)));
    }
    return Application::Run();
}
