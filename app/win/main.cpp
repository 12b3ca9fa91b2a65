// Program entry on Win32: nothing of the window system for the temporary
// copy, the main window of Win32 controls for every other run; the order of
// the roles is RunProgram's.
#include "Application.h"
#include "Dialogs.h"
#include "ProgramEntry.h"
#include "System.h"
#include "TForm1.h"

#include <memory>

namespace {

class TWinShell : public TProgramShell {
public:
    void StartWithoutWindows() override {}

    void StartWithWindows() override { Application::SetExceptionHandler(ShowException); }

    void ShowMainWindow() override
    {
        Form = std::make_unique<TForm1>();
        Form->Show();
    }

private:
    std::unique_ptr<TForm1> Form;
};

} // namespace

int main(int argc, char** argv)
{
    System::Init(argc, argv);
    TWinShell shell;
    return RunProgram(shell);
}
