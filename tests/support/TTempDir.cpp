// Temporary directory: created with mkdtemp, removed with all its contents.
#include "TTempDir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

// Makes a uniquely named directory on construction, keeps its path for building file names, and
// deletes the whole tree when the object goes away.
TTempDir::TTempDir(std::string_view prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base && *base) ? base : "/tmp";
    pattern += "/tavelk-";
    pattern += prefix;
    pattern += "-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    FPath = buffer.data();
}

TTempDir::~TTempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

std::string TTempDir::File(std::string_view name) const
{
    std::string path = FPath;
    path += '/';
    path += name;
    return path;
}
