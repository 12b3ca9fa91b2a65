// A command-line program's start on Windows: binary standard streams, and the
// arguments of the wide command line.
#include "CommandLineTool.h"

#include "ProgramFile.h"

#include <fcntl.h>
#include <io.h>

std::vector<std::string> StartCommandLineTool(int argc, char** argv)
{
    ::_setmode(0, _O_BINARY);
    ::_setmode(1, _O_BINARY);
    System::Init(argc, argv);
    std::vector<std::string> arguments;
    for (int i = 1; i <= System::ParamCount(); ++i)
        arguments.push_back(System::ParamStr(i));
    return arguments;
}
