// Status lines and header fields read as values, without a connection: the
// status and reason at their fixed places, the field's name and value, and
// the two numbers of a content range.
#include "HttpResponseText.h"

#include "Exception.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusLine, IsRecognisedAndRead)
{
    const struct {
        const char* line;
        bool status;
        int code;
        const char* reason;
    } cases[] = {
        {"HTTP/1.0 200 OK", true, 200, "OK"},
        {"HTTP/1.1 404 Not Found", true, 404, "Not Found"},
        {"HTTP/1.0 200", true, 200, ""},
        {"HTTP/1.0 301 Moved Permanently ", true, 301, "Moved Permanently "},
        {"HTTP/1.0  20 OK", true, 20, "OK"},
        {"HTTP/1.0x200 OK", true, 200, "OK"},
        {"http/1.0 200 OK", false, 0, ""},
        {"HTTP/1.2 200 OK", false, 0, ""},
        {"HTTP/1.", false, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsStatusLine(c.line), c.status) << c.line;
        if (!c.status)
            continue;
        const THttpStatus s = ReadStatusLine(c.line);
        EXPECT_EQ(s.Code, c.code) << c.line;
        EXPECT_EQ(s.Reason, c.reason) << c.line;
    }
}

TEST(StatusLine, ANumberWithAnythingAfterItsDigitsIsNoNumber)
{
    for (const char* line : {"HTTP/1.0 20 OK", "HTTP/1.0 2x0 OK", "HTTP/1.0", "HTTP/1.0 ", "HTTP/1.0 -"})
        EXPECT_THROW(ReadStatusLine(line), EConvertError) << line;
}

// A tunnel is opened on a plain "2xx" answer only, so anything that is not
// plainly a status must come back as nothing, never as status 0 or a guess.
TEST(TunnelStatusLine, ReadStrictly)
{
    const struct {
        const char* line;
        int code; // 0: not a status line
        const char* reason;
    } cases[] = {
        {"HTTP/1.1 200 Connection established", 200, "Connection established"},
        {"HTTP/1.0 407 Proxy Authentication Required", 407, "Proxy Authentication Required"},
        {"HTTP/2 200", 200, ""},
        {"HTTP/1.1 503   Busy  ", 503, "Busy"},
        {"HTTP/1.1 20 OK", 0, ""},
        {"HTTP/1.1  200 OK", 0, ""},
        {"HTTP/1.1 2x0 OK", 0, ""},
        {"HTTP/1.1", 0, ""},
        {"http/1.1 200 OK", 0, ""},
        {"SSH-2.0-OpenSSH_9.2", 0, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        const std::optional<THttpStatus> s = ReadTunnelStatusLine(c.line);
        if (c.code == 0) {
            EXPECT_FALSE(s.has_value()) << c.line;
            continue;
        }
        ASSERT_TRUE(s.has_value()) << c.line;
        EXPECT_EQ(s->Code, c.code) << c.line;
        EXPECT_EQ(s->Reason, c.reason) << c.line;
    }
}

TEST(HeaderField, NameLowerCasedValueAfterTheColon)
{
    const struct {
        const char* line;
        const char* name;
        const char* value;
    } cases[] = {
        {"Content-Type: Text/HTML", "content-type", "Text/HTML"},
        {"Content-Type : text/plain", "content-type ", "text/plain"},
        {"Accept-Ranges:", "accept-ranges", ""},
        {"Accept-Ranges: ", "accept-ranges", " "},
        {"Accept-Ranges:   two  ", "accept-ranges", "two  "},
        {"Accept-Ranges:a:b", "accept-ranges", "a:b"},
        {"LOCATION:    ", "location", " "},
        {":x", "", "x"},
    };
    for (const auto& c : cases) {
        const std::optional<THttpField> f = ReadField(c.line);
        ASSERT_TRUE(f.has_value()) << c.line;
        EXPECT_EQ(f->Name, c.name) << c.line;
        EXPECT_EQ(f->Value, c.value) << c.line;
    }
    EXPECT_FALSE(ReadField("No colon here at all").has_value());
    EXPECT_FALSE(ReadField("").has_value());
}

TEST(ContentRange, GivesTheTwoNumbersOrNothingForAControlByte)
{
    const struct {
        const char* value;
        const char* begin;
        const char* end;
    } cases[] = {
        {"bytes 100-199/1000", "100", "199"},
        {"bytes 100/1000", "", "bytes 100"},
        {"bytes 100-199", "100", ""},
        {"bytes 5-/9", "5", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const std::optional<TContentRange> r = ReadContentRange(c.value);
        ASSERT_TRUE(r.has_value()) << c.value;
        EXPECT_EQ(r->Begin, c.begin) << c.value;
        EXPECT_EQ(r->End, c.end) << c.value;
    }
    for (const std::string& value : {std::string("bytes 1\r2-3/4"), std::string("bytes 5-6\x01/9"),
                                    std::string("bytes 1-2/3\x7f"), std::string("bytes\t1-2/3")})
        EXPECT_FALSE(ReadContentRange(value).has_value()) << value;
}

} // namespace
