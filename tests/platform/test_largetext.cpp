// Room for large texts: capacity as asked, content kept on growth.
#include "LargeText.h"

#include <gtest/gtest.h>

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
