// tavelk-get: fetches URLs over HTTP/1.0 with THttpCli on an event loop
// without a toolkit (one of ours on an epoll set on Linux, the thread's
// message queue on Windows); no window system needed.
#include "GetOptions.h"
#include "ProgramFile.h"
#include "TProgressBar.h"
#include "TTavelkGet.h"

#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#endif

int main(int argc, char** argv)
{
#ifdef _WIN32
    // A document's bytes go out as they are (no CR before LF) and data to
    // post comes in as it is (no end at a Ctrl+Z).
    ::_setmode(0, _O_BINARY);
    ::_setmode(1, _O_BINARY);
#else
    // A reader that goes away (a pipe into head) is reported as a write error
    // and an exit status of 1, not a silent death by signal.
    std::signal(SIGPIPE, SIG_IGN);
#endif

#ifdef _WIN32
    // The wide command line: argv has only the letters of the ANSI code page.
    System::Init(argc, argv);
    std::vector<std::string> arguments;
    for (int i = 1; i <= System::ParamCount(); ++i)
        arguments.push_back(System::ParamStr(i));
#else
    const std::vector<std::string> arguments(argv + 1, argv + argc);
#endif
    const TParseResult parsed = ParseGetArguments(arguments);
    if (!parsed.Ok) {
        std::fprintf(stderr, "tavelk-get: %s\n%s", parsed.Error.c_str(), GetUsageText().c_str());
        return 2;
    }
    if (parsed.Options.Help) {
        std::fputs(GetUsageText().c_str(), stdout);
        return 0;
    }
    if (parsed.Options.Version) {
        std::fputs(GetVersionText().c_str(), stdout);
        return 0;
    }

    TGetIo io;
    io.ErrIsTerminal = IsTerminal(2);
    io.OutIsTerminal = IsTerminal(1);
    TTavelkGet get(parsed.Options, io);
    return get.Run();
}
