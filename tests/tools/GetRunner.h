// Runs build/tavelk-get (and curl beside it) as a child process and returns
// what it wrote and how it ended.
#pragma once

#include "support/TChildProcess.h"

#include <string>
#include <vector>

// tavelk-get with these arguments; stdinBytes feed its standard input.
TRunResult RunGet(const std::vector<std::string>& args, const std::string& stdinBytes = {}, int timeoutMs = 60000);

// curl --http1.0, quiet but for errors, never through a proxy from the
// environment, with these further arguments.
TRunResult RunCurl(const std::vector<std::string>& args, int timeoutMs = 60000);

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> DirectoryEntries(const std::string& dir);

// The text with every header line of this name (any case, up to its CR LF) removed.
std::string WithoutHeaderLines(const std::string& text, const std::string& name);
