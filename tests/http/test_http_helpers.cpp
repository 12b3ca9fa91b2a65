// The HTTP client's text helpers, on tables of cases.
#include "HttpHelpers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// ---- SplitUrl ---------------------------------------------------------------

struct UrlCase {
    std::string url, proto, user, pass, host, port, path;
};

void PrintTo(const UrlCase& c, std::ostream* os)
{
    *os << '"' << c.url << '"';
}

class SplitUrlTable : public testing::TestWithParam<UrlCase> {};

TEST_P(SplitUrlTable, GivesTheSixParts)
{
    const UrlCase& c = GetParam();
    // Start from garbage: every part must be overwritten, also when it is absent.
    std::string proto = "x", user = "x", pass = "x", host = "x", port = "x", path = "x";
    SplitUrl(c.url, proto, user, pass, host, port, path);
    EXPECT_EQ(proto, c.proto);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(pass, c.pass);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, SplitUrlTable,
    testing::Values(
        //       url                          scheme    user   pass   host     port    path
        UrlCase{"http://host/dir/page.htm", "http", "", "", "host", "", "/dir/page.htm"},
        UrlCase{"http://host", "http", "", "", "host", "", ""},
        UrlCase{"http://host:8080/a?b=c", "http", "", "", "host", "8080", "/a?b=c"},
        UrlCase{"HTTP://host/x", "HTTP", "", "", "host", "", "/x"},
        UrlCase{"http://user@host/", "http", "user", "", "host", "", "/"},
        UrlCase{"http://a@b@host:81/x", "http", "a@b", "", "host", "81", "/x"},
        UrlCase{"http://host/a:b@c", "http", "", "", "host", "", "/a:b@c"},
        UrlCase{"http://host:/p", "http", "", "", "host", "", "/p"},
        UrlCase{"host", "", "", "", "host", "", ""},
        UrlCase{"host:8080", "", "", "", "host", "8080", ""},
        UrlCase{"host/path/x", "", "", "", "host", "", "/path/x"},
        UrlCase{"news:group", "", "", "", "news", "group", ""},
        UrlCase{"/path/x", "http", "", "", "", "", "/path/x"},
        UrlCase{"/", "http", "", "", "", "", ""},
        UrlCase{"//host/path", "http", "", "", "", "", "/host/path"},
        UrlCase{"http:/path", "http", "", "", "", "", "/path"},
        UrlCase{"http:path", "http", "", "", "", "", "path"},
        UrlCase{"http:x/y", "http", "", "", "", "", "/y"},
        UrlCase{"mailto:user@host", "mailto", "user", "", "host", "", ""}));

INSTANTIATE_TEST_SUITE_P(
    Credentials, SplitUrlTable,
    testing::Values(
        UrlCase{"", "", "", "", "", "", ""},
        UrlCase{"http://user:secret@host:81/x", "http", "user", "secret", "host", "81", "/x"},
        UrlCase{"http://user:pa:ss:x@host/", "http", "user", "pa:ss:x", "host", "", "/"},
        UrlCase{"http://user:@host", "http", "user", "", "host", "", ""},
        UrlCase{"http://:pw@host", "http", "", "pw", "host", "", ""},
        UrlCase{"ftp://u:p@host", "ftp", "u", "p", "host", "", ""},
        UrlCase{"HtTp:x", "http", "", "", "", "", ""},
        UrlCase{"MAILTO:me@there", "mailto", "me", "", "there", "", ""},
        UrlCase{"http://[::1]:8080/x", "http", "", "", "[::1]", "8080", "/x"}));

// The colons inside an IPv6 literal's brackets are the address's, not a port's.
INSTANTIATE_TEST_SUITE_P(
    Ipv6Literals, SplitUrlTable,
    testing::Values(
        UrlCase{"http://[::1]/x", "http", "", "", "[::1]", "", "/x"},
        UrlCase{"https://[::1]", "https", "", "", "[::1]", "", ""},
        UrlCase{"http://[fe80::1:2]:81", "http", "", "", "[fe80::1:2]", "81", ""},
        UrlCase{"http://u:p@[::1]/x", "http", "u", "p", "[::1]", "", "/x"},
        UrlCase{"http://u:p@[::1]:82/x", "http", "u", "p", "[::1]", "82", "/x"},
        UrlCase{"[::ffff:127.0.0.1]:83/y", "", "", "", "[::ffff:127.0.0.1]", "83", "/y"}));

TEST(SplitUrl, AcceptsOneOfItsOwnPartsAsTheUrl)
{
    // A caller may split a field into the same fields, the URL among them.
    std::string proto, user, pass, host, port, path = "http://u@other:82/new";
    SplitUrl(path, proto, user, pass, host, port, path);
    EXPECT_EQ(proto, "http");
    EXPECT_EQ(user, "u");
    EXPECT_EQ(host, "other");
    EXPECT_EQ(port, "82");
    EXPECT_EQ(path, "/new");
}

// ---- FindOccurrence ---------------------------------------------------------

struct FindCase {
    std::string find, text;
    int n, expected;
};

void PrintTo(const FindCase& c, std::ostream* os)
{
    *os << '"' << c.find << "\" in \"" << c.text << "\" n=" << c.n;
}

class FindOccurrenceTable : public testing::TestWithParam<FindCase> {};

TEST_P(FindOccurrenceTable, GivesTheOneBasedPosition)
{
    const FindCase& c = GetParam();
    EXPECT_EQ(FindOccurrence(c.find, c.text, c.n), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindOccurrenceTable,
    testing::Values(
        // The dots of a.b.c from both sides, and past the last one.
        FindCase{".", "a.b.c", 1, 2}, FindCase{".", "a.b.c", 2, 4}, FindCase{".", "a.b.c", 3, 6},
        FindCase{".", "a.b.c", 4, 7}, FindCase{".", "a.b.c", -1, 4}, FindCase{".", "a.b.c", -2, 2},
        FindCase{".", "a.b.c", -3, 0}, FindCase{".", "a.b.c", 0, 0},
        // Overlapping occurrences count from both sides, each once.
        FindCase{"aa", "aaaa", 1, 1}, FindCase{"aa", "aaaa", 2, 2}, FindCase{"aa", "aaaa", 3, 3},
        FindCase{"aa", "aaaa", 4, 5}, FindCase{"aa", "aaaa", -1, 3}, FindCase{"aa", "aaaa", -2, 2},
        FindCase{"aa", "aaaa", -3, 1}, FindCase{"aa", "aaaa", -4, 0},
        // A longer text to find, no occurrence, an empty text, an extreme count.
        FindCase{"://", "http://a://b", -1, 9}, FindCase{"://", "http://a://b", 1, 5},
        FindCase{"/", "abc", 1, 4}, FindCase{"/", "abc", 2, 5}, FindCase{"/", "abc", -1, 0},
        FindCase{"/", "", 1, 1}, FindCase{"/", "", -1, 0}, FindCase{"abcd", "abc", -1, 0},
        FindCase{".", "x.y", -2147483647 - 1, 0}));

// ---- SetExtension -----------------------------------------------------------

TEST(SetExtension, ReplacesTheLastExtensionOrAppendsOne)
{
    const struct {
        std::string name, ext, expected;
    } cases[] = {
        {"setup.exe", "htm", "setup.htm"},
        {"a.b.c", "htm", "a.b.htm"},
        {"page", "htm", "page.htm"},
        {"", "htm", ".htm"},
        {"dir.v2/page", "htm", "dir.htm"}, // the last dot anywhere counts
        {"trailing.", "htm", "trailing.htm"},
        {".hidden", "htm", ".htm"},
        {"name.exe", "", "name."},
    };
    for (const auto& c : cases) {
        std::string name = c.name;
        SetExtension(name, c.ext);
        EXPECT_EQ(name, c.expected) << "name \"" << c.name << '"';
    }
}

// ---- EncodeBytes / EncodeText -----------------------------------------------

TEST(EncodeText, Base64OfTheStandardVectors)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},           {"a", "YQ=="},         {"ab", "YWI="},          {"abc", "YWJj"},
        {"f", "Zg=="},      {"fo", "Zm8="},        {"foo", "Zm9v"},         {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xff\xfe\xfd", "//79"},
        {"\xfb\xff", "+/8="},
        {std::string("user:\0pw", 8), "dXNlcjoAcHc="}, // a zero byte is data like any other
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeText(EncodingMode::Base64Mode, c.in), c.out) << "input of " << c.in.size() << " bytes";
        EXPECT_EQ(EncodeBytes(EncodingMode::Base64Mode, c.in.data(), static_cast<int>(c.in.size())), c.out);
    }
}

TEST(EncodeText, Base64LongInputHasNoLineBreaks)
{
    const std::string in(300, 'x');
    const std::string out = EncodeText(EncodingMode::Base64Mode, in);
    EXPECT_EQ(out.size(), 400u);
    EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(out.substr(0, 4), "eHh4");
}

TEST(EncodeText, Base64Mode2GivesExactlyBase64Mode)
{
    // Every byte value in every position of a group, and every padding length.
    std::string in;
    for (int i = 0; i < 256; ++i)
        in.push_back(static_cast<char>(i));
    for (size_t len = 0; len <= in.size(); ++len) {
        const std::string part = in.substr(in.size() - len);
        ASSERT_EQ(EncodeText(EncodingMode::Base64Mode2, part), EncodeText(EncodingMode::Base64Mode, part))
            << "length " << len;
    }
}

TEST(EncodeText, UuLines)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "`"},
        {"abc", "#86)C"},
        {"a", "!80``"},                       // zero padding is written as grave accents
        {std::string("\0\0\0", 3), "#````"},   // so is a 6-bit value of zero in the data
        {"Cat", "#0V%T"},
        {"\xff\xff\xff", "#____"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeText(EncodingMode::UuMode, c.in), c.out) << "input of " << c.in.size() << " bytes";
}

TEST(EncodeText, UuLengthCharacterAndLineLength)
{
    const struct {
        int n;
        char first;
    } cases[] = {{0, '`'}, {1, '!'}, {2, '"'}, {45, 'M'}, {63, '_'}, {64, '`'}, {65, '!'}, {130, '"'}};
    for (const auto& c : cases) {
        const std::string in(static_cast<size_t>(c.n), 'q');
        const std::string out = EncodeBytes(EncodingMode::UuMode, in.data(), c.n);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], c.first) << "n = " << c.n;
        EXPECT_EQ(out.size(), 1u + 4u * ((static_cast<size_t>(c.n) + 2) / 3)) << "n = " << c.n;
        // Only the uu alphabet: grave accent and codes 33 to 95, never a blank.
        for (char ch : out)
            EXPECT_TRUE(ch == '`' || (ch >= 33 && ch <= 95)) << "n = " << c.n << " char " << int(ch);
    }
}

TEST(EncodeBytes, NegativeCountEncodesNothing)
{
    const char data[] = "abc";
    EXPECT_EQ(EncodeBytes(EncodingMode::Base64Mode, data, -3), "");
    EXPECT_EQ(EncodeBytes(EncodingMode::UuMode, data, -3), "`");
}

// ---- FormatHttpDate ---------------------------------------------------------

TEST(FormatHttpDate, RendersWeekdayDateAndTime)
{
    const double hms = 1.0 / 86400.0;
    const struct {
        double d;
        const char* expected;
    } cases[] = {
        {37382 + (14 * 3600 + 3 * 60 + 9) * hms, "Mon, 06 May 2002 14:03:09"},
        {37382, "Mon, 06 May 2002 00:00:00"}, // midnight
        {0, "Sat, 30 Dec 1899 00:00:00"},
        {2, "Mon, 01 Jan 1900 00:00:00"},
        {36585 + 0.5, "Tue, 29 Feb 2000 12:00:00"},
        {-109512, "Tue, 29 Feb 1600 00:00:00"},
        {-329019, "Mon, 04 Mar 0999 00:00:00"}, // year below 1000 keeps four digits
        {-693593, "Mon, 01 Jan 0001 00:00:00"},
        {2958465 + 86399 * hms, "Fri, 31 Dec 9999 23:59:59"},
        // A negative value's fraction is the time of its own day.
        {-1.25, "Fri, 29 Dec 1899 06:00:00"},
        {-329019.5, "Mon, 04 Mar 0999 12:00:00"},
        // Milliseconds are dropped, not rounded into the second.
        {37382 + (59 * 60 + 59) * hms + 0.999 * hms, "Mon, 06 May 2002 00:59:59"},
        // A value a hair below midnight is the next day at midnight, never "24:00:00".
        {37382 - 1e-10, "Mon, 06 May 2002 00:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatHttpDate(c.d), c.expected) << "value " << c.d;
}

TEST(FormatHttpDate, HoldsValuesOutsideTheCalendarAtItsEnds)
{
    EXPECT_EQ(FormatHttpDate(-1e9), "Mon, 01 Jan 0001 00:00:00");
    EXPECT_EQ(FormatHttpDate(1e12), "Fri, 31 Dec 9999 23:59:59");
    EXPECT_EQ(FormatHttpDate(std::numeric_limits<double>::infinity()), "Fri, 31 Dec 9999 23:59:59");
    EXPECT_EQ(FormatHttpDate(std::numeric_limits<double>::quiet_NaN()), "Sat, 30 Dec 1899 00:00:00");
}

} // namespace
