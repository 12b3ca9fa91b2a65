// Streams and integer conversion: whole-count reads and writes, growth,
// positions, and the system's error texts.
#include "Exception.h"
#include "Streams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

TEST(MemoryStream, WriteGrowsAndReadReturnsSameBytes)
{
    TMemoryStream s;
    const std::string data("a\0b\xff", 4);
    for (int i = 0; i < 1000; ++i)
        s.WriteBuffer(data.data(), data.size());
    EXPECT_EQ(s.Size(), 4000);
    EXPECT_EQ(s.Position(), 4000);
    s.SetPosition(4);
    std::string back(4, '?');
    s.ReadBuffer(back.data(), 4);
    EXPECT_EQ(back, data);
}

TEST(MemoryStream, ShortReadRaisesReadError)
{
    TMemoryStream s;
    s.WriteBuffer("abc", 3);
    s.SetPosition(1);
    char buf[3];
    try {
        s.ReadBuffer(buf, 3);
        FAIL() << "no exception";
    } catch (const EReadError& e) {
        EXPECT_STREQ(e.what(), "Stream read error");
    }
}

TEST(FileStream, OpenAndCreateErrorsNameTheFile)
{
    try {
        TFileStream f("/nonexistent-dir/x", TFileMode::OpenRead);
        FAIL() << "no exception";
    } catch (const EFOpenError& e) {
        EXPECT_STREQ(e.what(), "Cannot open file /nonexistent-dir/x");
    }
    try {
        TFileStream f("/nonexistent-dir/x", TFileMode::Create);
        FAIL() << "no exception";
    } catch (const EFCreateError& e) {
        EXPECT_STREQ(e.what(), "Cannot create file /nonexistent-dir/x");
    }
}

TEST(FileStream, CreateTruncatesAndRoundTrips)
{
    char name[] = "/tmp/tavelk-stream-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ::write(fd, "old contents", 12);
    ::close(fd);
    {
        TFileStream f(name, TFileMode::Create);
        f.WriteBuffer("new", 3);
        f.Flush();
    }
    TFileStream r(name, TFileMode::OpenRead);
    EXPECT_EQ(r.Size(), 3);
    char buf[3];
    r.ReadBuffer(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "new");
    std::remove(name);
}

TEST(StrToInt, AcceptsIntegersAndRejectsTheRest)
{
    struct Case { const char* text; bool ok; int value; };
    const Case cases[] = {
        {"323", true, 323}, {"-4", true, -4}, {" 12 ", true, 12}, {"+7", true, 7},
        {"", false, 0}, {"-", false, 0}, {"12a", false, 0}, {"1.5", false, 0},
        {"99999999999", false, 0},
    };
    for (const Case& c : cases) {
        if (c.ok) {
            EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
        } else {
            try {
                StrToInt(c.text);
                ADD_FAILURE() << "accepted " << c.text;
            } catch (const EConvertError& e) {
                EXPECT_EQ(std::string(e.what()), std::string("'") + c.text + "' is not a valid integer value");
            }
        }
    }
}
