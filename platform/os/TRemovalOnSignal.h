// A fresh file that the usual ends of a command must not leave behind: the
// signals Ctrl-C, TERM and HUP, and on Windows the console's Ctrl+C,
// Ctrl+Break and its closing. While armed with a file's name, such an end
// removes the file first and then ends the process as it would have.
#pragma once

#include <string>
#include <vector>

class TRemovalOnSignal {
public:
    TRemovalOnSignal() = default;
    ~TRemovalOnSignal() { Disarm(); }
    TRemovalOnSignal(const TRemovalOnSignal&) = delete;
    TRemovalOnSignal& operator=(const TRemovalOnSignal&) = delete;

    // The name is taken for the system now (on Windows: its full path, with
    // the long-path prefix where it needs one), so a later change of the
    // current directory does not move it. The handler is installed with the
    // first file; a signal whose handling the program had already changed
    // is left as it is.
    void Arm(const std::string& fileName);
    void Disarm();
    bool Armed() const { return FEntry != nullptr; }

    // The names of the armed files as the handler hands them to the system's
    // deletion (in UTF-8).
    static std::vector<std::string> ArmedNames();

private:
    void* FEntry = nullptr;
};
