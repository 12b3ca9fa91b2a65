// tavelk-get: fetches URLs over HTTP/1.1 (or 1.0) with THttpCli on an event loop
// without a toolkit (one of ours on an epoll set on Linux, the thread's
// message queue on Windows); no window system needed.
#include "CommandLineTool.h"
#include "GetOptions.h"
#include "TTavelkGet.h"
#include "Terminal.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // A document's bytes go out as they are and data to post comes in as it
    // is; a reader that goes away (a pipe into head) is reported as a write
    // error and an exit status of 1, not a silent death by signal.
    const std::vector<std::string> arguments = StartCommandLineTool(argc, argv);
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
