// Program entry on Win32: nothing of the window system for the temporary
// copy, the main window of Win32 controls for every other run; the order of
// the roles is RunProgram's.
#include "Application.h"
#include "Dialogs.h"
#include "ProgramEntry.h"
#include "SelfReplace.h"
#include "ProgramFile.h"
#include "TForm1.h"
#include "win/WinText.h"

#include <windows.h>

#include <memory>

namespace {

bool AskToRetry(const std::string& why)
{
    std::string title = TargetFileName;
    if (const size_t dot = title.rfind('.'); dot != std::string::npos && dot > 0)
        title.erase(dot);
    const std::wstring text = WideFromUtf8(why + "\n\nRetry to start it now, or Cancel to start it yourself later.");
    return MessageBoxW(nullptr, text.c_str(), WideFromUtf8(title).c_str(),
                       MB_RETRYCANCEL | MB_ICONSTOP | MB_SETFOREGROUND)
        == IDRETRY;
}

class TWinShell : public TProgramShell {
public:
    // The temporary copy shows no window, but when it cannot start the
    // program again nobody else is left to tell the user: it asks in a box.
    void StartWithoutWindows() override { AskToRetryStart = AskToRetry; }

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
