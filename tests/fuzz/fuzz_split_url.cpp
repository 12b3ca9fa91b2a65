// SplitUrl on arbitrary bytes: no crash, no undefined behaviour, and every part
// but the scheme (which may be the "http" that the rules supply) is a piece of
// the URL itself.
#include "HttpHelpers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    std::string scheme, user, password, host, port, path;
    SplitUrl(url, scheme, user, password, host, port, path);
    for (const std::string* part : {&user, &password, &host, &port, &path})
        if (url.find(*part) == std::string::npos)
            std::abort();
    // The parts may also be the caller's own fields, the URL among them.
    std::string same = url;
    SplitUrl(same, scheme, user, password, host, port, same);
    if (same != path)
        std::abort();
    return 0;
}
