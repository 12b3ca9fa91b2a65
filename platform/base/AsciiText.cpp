// ASCII case, blanks and tails.
#include "AsciiText.h"

namespace {

// Works byte by byte and without the locale: the bytes of a multi-byte UTF-8 character lie outside
// both letter ranges, so case changes leave them whole.
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string LowerAscii(std::string Text)
{
    for (char& c : Text)
        c = Lower(c);
    return Text;
}

[[gnu::noinline]] std::string UpperAscii(std::string Text)
{
    for (char& c : Text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return Text;
}

std::string TrimBlanks(std::string_view Text)
{
    const size_t first = Text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    // Both ends are inclusive, hence the + 1: in " a b\t" first is 1 and the last non-blank 3,
    // giving the 3 bytes "a b".
    return std::string(Text.substr(first, Text.find_last_not_of(" \t") - first + 1));
}

bool EndsWith(std::string_view Text, std::string_view Tail)
{
    // The size test must come first, or the subtraction would wrap round for a longer Tail.
    return Text.size() >= Tail.size() && Text.substr(Text.size() - Tail.size()) == Tail;
}

bool SameAsciiText(std::string_view A, std::string_view B)
{
    if (A.size() != B.size())
        return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (Lower(A[i]) != Lower(B[i]))
            return false;
    return true;
}
