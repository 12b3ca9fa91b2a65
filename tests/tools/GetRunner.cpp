// Child-process helpers for the tavelk-get tests.
#include "GetRunner.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>

TRunResult RunGet(const std::vector<std::string>& args, const std::string& stdinBytes, int timeoutMs)
{
    std::vector<std::string> argv{TAVELK_GET_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return TChildProcess::Run(argv, timeoutMs, stdinBytes);
}

TRunResult RunCurl(const std::vector<std::string>& args, int timeoutMs)
{
    // curl heeds -q only as its first argument; it keeps the user's curlrc out. Its own limit of
    // 30 s lies below the default timeoutMs of 60 s, so curl can still report the time-out itself.
    std::vector<std::string> argv{"curl", "-q", "--silent", "--show-error", "--http1.0", "--max-time", "30"};
    // Only a separate "-x" counts as asking for a proxy; without it every host is exempted.
    const bool proxied = std::find(args.begin(), args.end(), "-x") != args.end();
    if (!proxied) {
        argv.push_back("--noproxy");
        argv.push_back("*");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return TChildProcess::Run(argv, timeoutMs);
}

std::vector<std::string> DirectoryEntries(const std::string& dir)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives the same empty list as an empty one.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    // readdir promises no order, and callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::string WithoutHeaderLines(const std::string& text, const std::string& name)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        // A last line without CR LF runs to the end of the text.
        end = end == std::string::npos ? text.size() : end + 2;
        const std::string line = text.substr(pos, end - pos);
        // The colon must follow the name directly: for "Date", "Date: x" goes but "Date-Old: x"
        // stays.
        bool match = line.size() > name.size() && line[name.size()] == ':';
        for (size_t i = 0; match && i < name.size(); ++i)
            match = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (!match)
            out += line;
        pos = end;
    }
    return out;
}
