// The ASCII text rules: only the 52 letters change case, only spaces and tabs
// are trimmed, and bytes above 127 are never taken for letters.
#include "AsciiText.h"

#include <gtest/gtest.h>

namespace {

TEST(AsciiText, CaseChangesTheLettersAToZOnly)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    const std::string lower = LowerAscii(all);
    const std::string upper = UpperAscii(all);
    ASSERT_EQ(lower.size(), 256u);
    ASSERT_EQ(upper.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        const bool big = b >= 'A' && b <= 'Z';
        const bool small = b >= 'a' && b <= 'z';
        EXPECT_EQ(static_cast<unsigned char>(lower[b]), big ? b + 32 : b) << b;
        EXPECT_EQ(static_cast<unsigned char>(upper[b]), small ? b - 32 : b) << b;
    }
    EXPECT_EQ(UpperAscii("mixed Case!#1"), "MIXED CASE!#1");
    EXPECT_EQ(LowerAscii(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(AsciiText, TrimTakesSpacesAndTabsFromBothEnds)
{
    const struct {
        const char* text;
        const char* trimmed;
    } cases[] = {{"", ""}, {"   ", ""}, {" \t x y \t ", "x y"}, {"x", "x"}, {"\r x \n", "\r x \n"}, {"\tx", "x"}};
    for (const auto& c : cases)
        EXPECT_EQ(TrimBlanks(c.text), c.trimmed) << c.text;
}

TEST(AsciiText, EndsWithAndCaseBlindEquality)
{
    EXPECT_TRUE(EndsWith("message (Error #10061)", "(Error #10061)"));
    EXPECT_TRUE(EndsWith("x", ""));
    EXPECT_TRUE(EndsWith("", ""));
    EXPECT_FALSE(EndsWith("61)", "(Error #10061)"));
    EXPECT_FALSE(EndsWith("abc", "abd"));
    EXPECT_TRUE(SameAsciiText("HTTPS", "https"));
    EXPECT_TRUE(SameAsciiText("hTtP", "HtTp"));
    EXPECT_FALSE(SameAsciiText("http", "https"));
    EXPECT_FALSE(SameAsciiText("\xc4", "\xe4")) << "no case outside ASCII";
    EXPECT_FALSE(SameAsciiText("@", "`")) << "the neighbours of the letters are no letters";
}

} // namespace
