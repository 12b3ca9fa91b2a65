// Streams and integer conversion: whole-count reads and writes, growth,
// positions, and the system's error texts.
#include "Exception.h"
#include "Streams.h"

#include <gtest/gtest.h>

#include <cstdint>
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

namespace {

// Where two texts first differ (their common length when one is a prefix of
// the other); npos when they are equal. Megabytes are not printed on failure.
size_t FirstDifference(const std::string& a, const std::string& b)
{
    if (a == b)
        return std::string::npos;
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return i;
}

} // namespace

// Past a few megabytes the stream moves into huge-page buffers: the bytes,
// a rewrite in the middle, a write past the end (the gap reads as zeros) and
// a resize must come through every move.
TEST(MemoryStream, LargeStreamKeepsEveryByteThroughItsGrowth)
{
    TMemoryStream s;
    std::string expected;
    std::string block;
    for (int i = 0; expected.size() < (9u << 20); ++i) {
        block.assign(static_cast<size_t>(1 + (i * 7919) % 65536), '\0');
        for (size_t k = 0; k < block.size(); ++k)
            block[k] = static_cast<char>((i * 31 + k * 7) & 0xFF);
        s.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
        expected += block;
    }
    s.SetPosition(5 << 20);
    s.WriteBuffer("middle", 6);
    expected.replace(5 << 20, 6, "middle");
    s.Seek(100, TSeekOrigin::End);
    s.WriteBuffer("tail", 4);
    expected += std::string(100, '\0') + "tail";
    ASSERT_EQ(s.Size(), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(FirstDifference(std::string(s.Memory(), expected.size()), expected), std::string::npos);

    s.SetSize(3 << 20);
    s.SetSize(4 << 20);
    expected.resize(3 << 20);
    expected.resize(4 << 20, '\0');
    std::string back(expected.size(), '?');
    s.SetPosition(0);
    s.ReadBuffer(back.data(), static_cast<int64_t>(back.size()));
    EXPECT_EQ(FirstDifference(back, expected), std::string::npos);
}

// The content taken out whole, as it stands; the stream starts over empty.
TEST(MemoryStream, TakeTextLeavesTheStreamEmpty)
{
    for (const size_t size : {size_t(0), size_t(3), size_t(9) << 20}) {
        TMemoryStream s;
        std::string expected(size, '\0');
        for (size_t i = 0; i < size; ++i)
            expected[i] = static_cast<char>(i * 5 + 1);
        s.WriteBuffer(expected.data(), static_cast<int64_t>(size));
        s.SetPosition(static_cast<int64_t>(size / 2));
        EXPECT_EQ(FirstDifference(s.TakeText(), expected), std::string::npos) << size;
        EXPECT_EQ(s.Size(), 0);
        EXPECT_EQ(s.Position(), 0);
        s.WriteBuffer("ab", 2);
        EXPECT_EQ(std::string(s.Memory(), 2), "ab");
        EXPECT_EQ(s.TakeText(), "ab");
    }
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
        {"323", true, 323}, {"-4", true, -4}, {"  12", true, 12}, {"+7", true, 7}, {" -2147483648", true, INT32_MIN},
        {"", false, 0}, {"-", false, 0}, {"12a", false, 0}, {"1.5", false, 0},
        {"99999999999", false, 0}, {"2147483648", false, 0},
        // Nothing may follow the digits, not even a blank or a line end.
        {" 12 ", false, 0}, {"20 ", false, 0}, {"3\t", false, 0}, {"7\r", false, 0}, {"- 1", false, 0},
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
