// The start of a command-line program that moves bytes through its standard
// streams (tavelk-get).
#pragma once

#include <string>
#include <vector>

// Sets the standard streams up for bytes and returns the arguments after the
// program's name, in UTF-8. Standard input and output carry bytes as they
// are (on Windows: binary mode, no CR added before LF and no end at a
// Ctrl+Z); a reader that goes away (a pipe into head) is a write error, not
// a silent death by SIGPIPE (POSIX). On Windows the arguments come from the
// wide command line: argv has only the letters of the ANSI code page.
std::vector<std::string> StartCommandLineTool(int argc, char** argv);
