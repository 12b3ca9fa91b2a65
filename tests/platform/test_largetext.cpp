// Room for large texts: capacity as asked, content kept on growth and on
// the moves that give the source's memory back behind them.
#include "LargeText.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Bytes that differ from one position to the next, zero bytes included, and
// from one seed to another.
std::string Pattern(size_t size, unsigned seed)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 13 + i / 4099 + seed) & 0xFF);
    return text;
}

// Where two texts first differ; npos when they are equal. Megabytes are not
// printed on failure.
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

TEST(LargeText, EmptyWithTheRoomAskedFor)
{
    for (size_t capacity : {size_t(0), size_t(100), size_t(5) << 20, size_t(33) << 20}) {
        const std::string text = LargeText(capacity);
        EXPECT_TRUE(text.empty());
        EXPECT_GE(text.capacity(), capacity);
    }
}

TEST(ReserveText, KeepsTheContentAndGrowsGeometrically)
{
    std::string text("a\0b", 3);
    ReserveText(text, 10);
    EXPECT_EQ(text, std::string("a\0b", 3));
    ReserveText(text, 8u << 20);
    EXPECT_EQ(text, std::string("a\0b", 3));
    EXPECT_GE(text.capacity(), 8u << 20);
    const size_t before = text.capacity();
    ReserveText(text, before + 1);
    EXPECT_GE(text.capacity(), 2 * before);
    text.append(before, 'x');
    EXPECT_EQ(text.size(), before + 3);
    EXPECT_EQ(text.substr(0, 4), std::string("a\0bx", 4));
}

// A large text that grows is moved into its new buffer piece by piece: every
// byte comes through.
TEST(ReserveText, LargeTextKeepsEveryByteThroughItsMove)
{
    const std::string expected = Pattern((21u << 20) + 5, 1);
    std::string text = expected;
    const size_t before = text.capacity();
    ReserveText(text, before + 1);
    EXPECT_GT(text.capacity(), before);
    EXPECT_EQ(FirstDifference(text, expected), std::string::npos);
}

// Sources small and large (the large ones are copied piece by piece and given
// back behind the copy), onto texts empty, small and large, and onto a text
// with room enough already.
TEST(AppendText, EveryByteComesThroughAndTheSourceEndsEmpty)
{
    const size_t sizes[] = {0, 1, 4097, (16u << 20) - 1, (19u << 20) + 7, 33u << 20};
    const size_t texts[] = {0, 3, (5u << 20) + 1};
    for (const size_t size : sizes) {
        for (const size_t textSize : texts) {
            for (const bool roomy : {false, true}) {
                std::string text = Pattern(textSize, 2);
                if (roomy)
                    text.reserve(textSize + size);
                std::string source = Pattern(size, 3);
                const std::string expected = text + source;
                AppendText(text, std::move(source));
                EXPECT_EQ(FirstDifference(text, expected), std::string::npos)
                    << size << " bytes onto " << textSize << (roomy ? ", room made before" : "");
                EXPECT_TRUE(source.empty());
            }
        }
    }
}

// The source may be a text that ReserveText and LargeText made, as a memory
// stream's and the image's are.
TEST(AppendText, SourceInHugePages)
{
    std::string source = LargeText(40u << 20);
    source.append(Pattern((37u << 20) + 11, 4));
    std::string text = "head";
    const std::string expected = text + source;
    AppendText(text, std::move(source));
    EXPECT_EQ(FirstDifference(text, expected), std::string::npos);
    EXPECT_TRUE(source.empty());
}
