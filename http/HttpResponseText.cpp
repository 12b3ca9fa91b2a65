// Status lines and header fields.
#include "HttpResponseText.h"

#include "AsciiText.h"
#include "Exception.h"
#include "HttpHelpers.h"
#include "HttpTarget.h"

#include <algorithm>
#include <climits>

namespace {

// 1-based position of the first c in s, 0 when there is none.
long long Pos(char c, const std::string& s)
{
    const size_t p = s.find(c);
    return p == std::string::npos ? 0 : static_cast<long long>(p) + 1;
}

} // namespace

bool IsStatusLine(const std::string& Line)
{
    // A line shorter than eight characters compares unequal, so an empty line is safely no status
    // line.
    return Line.compare(0, 8, "HTTP/1.0") == 0 || Line.compare(0, 8, "HTTP/1.1") == 0;
}

THttpStatus ReadStatusLine(const std::string& Line)
{
    THttpStatus status;
    // In "HTTP/1.1 404 Not Found" characters 10 to 12 give 404, and the reason starts at 14, past
    // the blank.
    status.Code = StrToInt(Copy(Line, 10, 3));
    status.Reason = Copy(Line, 14, LLONG_MAX);
    return status;
}

std::optional<THttpStatus> ReadTunnelStatusLine(const std::string& Line)
{
    const size_t blank = Line.find(' ');
    if (Line.compare(0, 5, "HTTP/") != 0 || blank == std::string::npos)
        return std::nullopt;
    THttpStatus status;
    size_t digits = 0;
    // The digits build the code from the left: "407" gives 4, 40, then 407. A second blank or the
    // line's end stops the loop early, and the line is refused.
    while (digits < 3 && blank + 1 + digits < Line.size() && Line[blank + 1 + digits] >= '0'
           && Line[blank + 1 + digits] <= '9')
        status.Code = status.Code * 10 + (Line[blank + 1 + digits++] - '0');
    if (digits != 3)
        return std::nullopt;
    status.Reason = TrimBlanks(Line.substr(std::min(Line.size(), blank + 4)));
    return status;
}

std::optional<THttpField> ReadField(const std::string& Line)
{
    const size_t colon = Line.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    THttpField field{LowerAscii(Line.substr(0, colon)), Line.substr(colon + 1)};
    size_t blanks = 0;
    // Adding one on the left, rather than subtracting from the unsigned size, keeps an empty value
    // from wrapping around.
    while (blanks + 1 < field.Value.size() && field.Value[blanks] == ' ')
        ++blanks;
    field.Value.erase(0, blanks);
    return field;
}

std::optional<TContentRange> ReadContentRange(const std::string& Value)
{
    if (HoldsControlByte(Value))
        return std::nullopt;
    const long long d = Pos('-', Value);
    const long long e = Pos('/', Value);
    // For "bytes 0-499/1234", d is 8 and e is 12: one character from 7 gives "0", three from 9
    // give "499".
    return TContentRange{Copy(Value, 7, d - 7), Copy(Value, d + 1, e - d - 1)};
}
