// Whether a standard stream is a terminal, and how wide it is: for a
// progress display that only a person at a terminal should see.
#pragma once

// True when fd is a terminal a person reads (on Windows a console, not any
// character device: NUL is none).
bool IsTerminal(int fd);
// The terminal's visible columns; 80 when it cannot tell.
int TerminalWidth(int fd);
