// Terminals on Windows: the console behind a C runtime descriptor.
#include "Terminal.h"

#include <io.h>
#include <windows.h>

bool IsTerminal(int fd)
{
    // _isatty is true for any character device (NUL too); a console answers
    // GetConsoleMode.
    DWORD mode = 0;
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

int TerminalWidth(int fd)
{
    // The console window's visible columns, not its buffer's.
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(h, &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0)
            return columns;
    }
    return 80;
}
