// tavelk-get: fetches one URL over HTTP/1.0 with THttpCli on Qt's event loop;
// no window system needed.
#include "GetOptions.h"
#include "TTavelkGet.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    // A reader that goes away (a pipe into head) is reported as a write error
    // and an exit status of 1, not a silent death by signal.
    std::signal(SIGPIPE, SIG_IGN);

    const TParseResult parsed = ParseGetArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.Ok) {
        std::fprintf(stderr, "tavelk-get: %s\n%s", parsed.Error.c_str(), GetUsageText().c_str());
        return 2;
    }
    if (parsed.Options.Help) {
        std::fputs(GetUsageText().c_str(), stdout);
        return 0;
    }

    QCoreApplication app(argc, argv);
    TGetIo io;
    io.ErrIsTerminal = ::isatty(STDERR_FILENO) == 1;
    io.OutIsTerminal = ::isatty(STDOUT_FILENO) == 1;
    TTavelkGet get(parsed.Options, io);
    return get.Run();
}
