// The program's main routine, written once for every window system: the
// platform first, then the hand-off of a self-replacement in progress, then
// the main window and the message loop. A system's main gives what differs:
// how its window toolkit starts, with or without windows, and how the main
// window is made.
#pragma once

class TProgramShell {
public:
    virtual ~TProgramShell() = default;
    // The run of the temporary copy: it never shows a window, so nothing of
    // the window system that it does not need is started.
    virtual void StartWithoutWindows() = 0;
    // A run that shows the window; also installs the error box as the
    // application's exception handler.
    virtual void StartWithWindows() = 0;
    // Creates the main window Form1 (its creation handler runs meanwhile)
    // and makes it visible. It lives until the shell goes.
    virtual void ShowMainWindow() = 0;
};

// Call after System::Init. Returns the process's exit code; a run that ends
// by the terminate request (a commit on its way) ends the process itself.
int RunProgram(TProgramShell& shell);
