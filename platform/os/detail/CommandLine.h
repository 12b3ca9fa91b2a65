// The command line and the program's path as System::Init records them, kept in
// one place for every system: each system's Init hands over the arguments it
// read, and each system says how it finds its own program file.
#pragma once

#include <string>
#include <vector>

namespace System {

// Keeps the arguments (argument 0 is the program) and reads the program's path
// anew; ParamStr, ParamCount and ProgramPath answer from them.
void RecordCommandLine(std::vector<std::string> arguments);

// The full path of the running program's file, as the system tells it; empty
// when it cannot. One per system.
std::string ReadProgramPath();

} // namespace System
