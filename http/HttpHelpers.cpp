// URL splitting, occurrence search, extension change, encodings and the HTTP
// date text. Positions inside this file follow the system's 1-based texts, so
// that the rules read the same here as in the protocol logic that uses them.
#include "HttpHelpers.h"

#include "AsciiText.h"

#include <cmath>
#include <cstdio>

std::string Copy(const std::string& s, long long Start, long long Count)
{
    const auto len = static_cast<long long>(s.size());
    if (Count < 0 || Start > len)
        return {};
    if (Start < 1)
        Start = 1;
    if (Count > len - Start + 1)
        Count = len - Start + 1;
    return s.substr(static_cast<size_t>(Start - 1), static_cast<size_t>(Count));
}

namespace {

constexpr int MaxLen = 0x7FFFFFFF;

// 1-based start of the first occurrence of Sub in s; 0 when there is none or
// Sub is empty.
int Pos(const std::string& Sub, const std::string& s)
{
    if (Sub.empty())
        return 0;
    const size_t p = s.find(Sub);
    return p == std::string::npos ? 0 : static_cast<int>(p) + 1;
}

const char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The uu character of a 6-bit value: the grave accent stands for 0, so that a
// uu line never carries a blank.
char UuChar(unsigned v)
{
    return v == 0 ? '`' : static_cast<char>(32 + v);
}

} // namespace

void SplitUrl(std::string Url, std::string& Proto, std::string& User, std::string& Pass,
              std::string& Host, std::string& Port, std::string& Path)
{
    Proto.clear();
    User.clear();
    Pass.clear();
    Host.clear();
    Port.clear();
    Path.clear();
    if (Url.empty())
        return;

    const auto len = static_cast<long long>(Url.size());
    long long start; // where the part after the scheme begins
    if (const int p = Pos("://", Url); p > 0) {
        Proto = Copy(Url, 1, p - 1);
        start = p + 3;
    } else if (Url[0] == '/') {
        Proto = "http";
        // "/path" is a path alone; "/" and "//host..." go on with an empty host.
        if (len > 1 && Url[1] != '/') {
            Path = Url;
            return;
        }
        start = 2;
    } else if (LowerAscii(Copy(Url, 1, 5)) == "http:") {
        Proto = "http";
        if (len > 6 && Url[6] != '/') {
            Path = Copy(Url, 6, MaxLen);
            return;
        }
        start = 7;
    } else if (LowerAscii(Copy(Url, 1, 7)) == "mailto:") {
        Proto = "mailto";
        start = Pos(":", Url) + 1;
    } else {
        start = 1;
    }

    const std::string rest = Copy(Url, start, MaxLen);
    std::string authority;
    if (const int p = Pos("/", rest); p > 0) {
        Path = Copy(rest, p, MaxLen);
        authority = Copy(rest, 1, p - 1);
    } else {
        authority = rest;
    }

    int c = FindOccurrence(":", authority, -1);
    const int a = FindOccurrence("@", authority, -1);
    // The colons of an IPv6 literal ("[::1]") are part of the host: only a
    // colon behind its closing bracket starts the port.
    if (const size_t close = authority.rfind(']'); close != std::string::npos && c > 0
        && static_cast<size_t>(c) <= close + 1 && authority.find('[') != std::string::npos)
        c = 0;
    if (c == 0 && a == 0) {
        Host = authority;
        return;
    }
    std::string userInfo;
    if (c > a) {
        Port = Copy(authority, c + 1, MaxLen);
        Host = Copy(authority, a + 1, c - a - 1);
        if (a == 0)
            return;
        userInfo = Copy(authority, 1, a - 1);
    } else {
        Host = Copy(authority, a + 1, MaxLen);
        userInfo = Copy(authority, 1, a - 1);
    }

    // Only the first colon separates: a password may hold colons of its own.
    if (const int p = Pos(":", userInfo); p > 0) {
        User = Copy(userInfo, 1, p - 1);
        Pass = Copy(userInfo, p + 1, MaxLen);
    } else {
        User = userInfo;
    }
}

int FindOccurrence(const std::string& Find, const std::string& Text, int n)
{
    if (n > 0) {
        // Each hit moves the working text one character past the hit's start, so
        // overlapping occurrences count; a miss empties it and is counted.
        std::string working = Text;
        long long misses = 0;
        for (int i = 0; i < n; ++i) {
            if (const int p = Pos(Find, working); p > 0) {
                working = Copy(working, p + 1, MaxLen);
            } else {
                working.clear();
                ++misses;
            }
        }
        return static_cast<int>(static_cast<long long>(Text.size()) + misses
                                - static_cast<long long>(working.size()));
    }
    if (n < 0) {
        if (Find.empty() || Find.size() > Text.size())
            return 0;
        long long wanted = -static_cast<long long>(n);
        for (size_t i = Text.size() - Find.size() + 1; i-- > 0;) {
            if (Text.compare(i, Find.size(), Find) == 0 && --wanted == 0)
                return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

void SetExtension(std::string& Name, const std::string& Ext)
{
    const int p = FindOccurrence(".", Name, -1);
    if (p > 0)
        Name = Copy(Name, 1, p) + Ext;
    else
        Name = Name + "." + Ext;
}

std::string EncodeBytes(EncodingMode Mode, const void* Bytes, int Count)
{
    const auto* in = static_cast<const unsigned char*>(Bytes);
    const size_t n = Count > 0 ? static_cast<size_t>(Count) : 0;
    const size_t groups = (n + 2) / 3;
    std::string out;

    // Bytes b0 b1 b2 of one group, missing ones as zero, as one 24-bit number.
    auto group = [&](size_t g) {
        unsigned v = 0;
        for (size_t k = 0; k < 3; ++k) {
            const size_t i = g * 3 + k;
            v = (v << 8) | (i < n ? in[i] : 0u);
        }
        return v;
    };

    if (Mode == EncodingMode::UuMode) {
        out.reserve(1 + groups * 4);
        // The length character: (n - 1) mod 64 + 33, so 0 and 64 give the grave accent.
        const long long lenValue = ((static_cast<long long>(n) - 1) % 64 + 64) % 64;
        out.push_back(static_cast<char>(lenValue + 33));
        for (size_t g = 0; g < groups; ++g) {
            const unsigned v = group(g);
            for (int shift = 18; shift >= 0; shift -= 6)
                out.push_back(UuChar((v >> shift) & 0x3F));
        }
        return out;
    }

    out.reserve(groups * 4);
    for (size_t g = 0; g < groups; ++g) {
        const unsigned v = group(g);
        const size_t present = n - g * 3 >= 3 ? 3 : n - g * 3;
        out.push_back(Base64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(Base64Alphabet[(v >> 12) & 0x3F]);
        out.push_back(present > 1 ? Base64Alphabet[(v >> 6) & 0x3F] : '=');
        out.push_back(present > 2 ? Base64Alphabet[v & 0x3F] : '=');
    }
    return out;
}

std::string EncodeText(EncodingMode Mode, const std::string& Text)
{
    const int count = Text.size() > static_cast<size_t>(MaxLen) ? MaxLen : static_cast<int>(Text.size());
    return EncodeBytes(Mode, Text.data(), count);
}

std::string FormatHttpDate(double D)
{
    // The calendar covers 1 Jan 0001 to 31 Dec 9999; anything outside (and a
    // value that is no number) is held at the nearest end rather than decoded
    // into nonsense. A negative value's fraction is the time of its day, as
    // TDateTime has it: -1.25 is 29 Dec 1899 06:00.
    constexpr double First = -693593.0;
    constexpr double Last = 2958465.0 + 86399.0 / 86400.0;
    if (std::isnan(D))
        D = 0;
    else if (D <= First - 1.0)
        D = First;
    else if (D > Last)
        D = Last;

    long long days = static_cast<long long>(std::trunc(D));
    long long ms = std::llround(std::fabs(D - static_cast<double>(days)) * 86400000.0);
    if (ms >= 86400000) { // rounded up to the next midnight
        ms -= 86400000;
        ++days;
    }

    // Days since 30 Dec 1899 to the Gregorian date (days-to-civil over 1 Mar 0000 eras).
    const long long z = days - 25569 + 719468; // 1970-01-01 is day 25569
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    static const char Weekdays[] = "MonTueWedThuFriSatSun";
    static const char Months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const long long weekday = ((days - 2) % 7 + 7) % 7; // day 2 is Monday 1 Jan 1900

    const long long secs = ms / 1000;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3s, %2.2d %.3s %4.4d %2.2d:%2.2d:%2.2d",
                  Weekdays + weekday * 3, static_cast<int>(day), Months + (month - 1) * 3,
                  static_cast<int>(year), static_cast<int>(secs / 3600),
                  static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    return buffer;
}
