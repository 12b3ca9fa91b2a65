// Program entry on Qt: Qt Core alone for the temporary copy, Qt Widgets and
// the main window for every other run; the order of the roles is
// RunProgram's.
#include "Application.h"
#include "Dialogs.h"
#include "ProgramEntry.h"
#include "SelfReplace.h"
#include "ProgramFile.h"
#include "TForm1.h"
#include "TavelkVersion.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

class TQtShell : public TProgramShell {
public:
    TQtShell(int& argc, char** argv) : Argc(argc), Argv(argv) {}

    void StartWithoutWindows() override { Core = std::make_unique<QCoreApplication>(Argc, Argv); }

    void StartWithWindows() override
    {
        Gui = std::make_unique<QApplication>(Argc, Argv);
        Application::SetExceptionHandler(ShowException);
    }

    void ShowMainWindow() override
    {
        Form = std::make_unique<TForm1>();
        Form->show();
    }

private:
    int& Argc;
    char** Argv;
    // Declared in the order they are made: the window goes before Qt.
    std::unique_ptr<QCoreApplication> Core;
    std::unique_ptr<QApplication> Gui;
    std::unique_ptr<TForm1> Form;
};

} // namespace

int main(int argc, char** argv)
{
    System::Init(argc, argv);
    // Answered before any window system starts, so it needs no display. The
    // temporary copy's first argument is the program's own file name, which
    // may be anything, "--version" too: that run keeps its role.
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0 && !RunsAsTemporaryCopy()) {
        std::printf("tavelk %s\n", TAVELK_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    TQtShell shell(argc, argv);
    return RunProgram(shell);
}
