// Decimal integer conversion with the system's error text.
#include "Exception.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

int StrToInt(const std::string& text)
{
    const auto fail = [&]() -> int {
        throw EConvertError("'" + text + "' is not a valid integer value");
    };
    // Leading blanks and a sign are part of a number's text; anything after
    // the digits, a blank too, is not: "20 " must not pass for 20.
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    const std::string t = text.substr(i);
    size_t k = 0;
    if (k < t.size() && (t[k] == '-' || t[k] == '+'))
        ++k;
    if (k == t.size())
        return fail();
    for (size_t m = k; m < t.size(); ++m)
        if (t[m] < '0' || t[m] > '9')
            return fail();
    errno = 0;
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return fail();
    return static_cast<int>(v);
}
