// ParamStr, ParamCount and ProgramPath over what System::Init recorded.
#include "CommandLine.h"

#include "ProgramFile.h"

#include <utility>

namespace {

std::vector<std::string> args;
std::string programPath;

} // namespace

namespace System {

void RecordCommandLine(std::vector<std::string> arguments)
{
    args = std::move(arguments);
    programPath = ReadProgramPath();
}

std::string ParamStr(int i)
{
    return i >= 0 && i < static_cast<int>(args.size()) ? args[static_cast<size_t>(i)] : std::string();
}

int ParamCount()
{
    return args.empty() ? 0 : static_cast<int>(args.size()) - 1;
}

std::string ProgramPath()
{
    // Also for a program that never called Init (a test, a tool).
    if (programPath.empty())
        programPath = ReadProgramPath();
    return programPath;
}

} // namespace System
