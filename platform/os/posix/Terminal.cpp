// Terminals on POSIX: isatty and the window size the terminal reports.
#include "Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool IsTerminal(int fd)
{
    return ::isatty(fd) == 1;
}

int TerminalWidth(int fd)
{
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}
