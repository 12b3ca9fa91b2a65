// A command-line program's start on POSIX: SIGPIPE ignored, argv as it is.
#include "CommandLineTool.h"

#include <csignal>

std::vector<std::string> StartCommandLineTool(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    return std::vector<std::string>(argv + 1, argv + argc);
}
