// Test data: reproducible random bytes with every value, exact page sizes,
// and files that read back as written.
#include "support/TTempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>

TEST(TestData, RandomBytesAreReproducibleAndHoldEveryValue)
{
    const std::string a = RandomTestBytes(65536, 5);
    EXPECT_EQ(a, RandomTestBytes(65536, 5));
    EXPECT_NE(a, RandomTestBytes(65536, 6));
    EXPECT_EQ(RandomTestBytes(100, 5), a.substr(0, 100));
    const std::set<unsigned char> values(a.begin(), a.end());
    EXPECT_EQ(values.size(), 256u);
}

TEST(TestData, TextPagesHaveTheExactSize)
{
    for (std::size_t n : {0, 1, 10, 27, 28, 29, 100, 1234, 100000}) {
        const std::string page = TextPageOfSize(n);
        EXPECT_EQ(page.size(), n);
        if (n >= 28) {
            EXPECT_EQ(page.rfind("<html><body>\n", 0), 0u) << n;
            EXPECT_EQ(page.substr(n - 15), "</body></html>\n") << n;
        }
    }
}

TEST(TestData, FilesReadBackAsWrittenAndAreReadableByAll)
{
    TTempDir dir("data");
    const std::string bytes = RandomTestBytes(200000, 9);
    WriteTestFile(dir.File("a/b/c.bin"), bytes);
    EXPECT_EQ(ReadTestFile(dir.File("a/b/c.bin")), bytes);
    WriteRandomTestFile(dir.File("r.bin"), 200000, 9);
    EXPECT_EQ(ReadTestFile(dir.File("r.bin")), bytes);
    WriteTestFile(dir.File("empty"), "");
    EXPECT_EQ(ReadTestFile(dir.File("empty")), "");
    struct stat info {};
    ASSERT_EQ(stat(dir.File("r.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_THROW(ReadTestFile(dir.File("missing")), std::system_error);
}

TEST(TestData, TempDirIsRemovedWithItsContents)
{
    std::string path;
    {
        TTempDir dir("gone");
        path = dir.Path();
        WriteTestFile(dir.File("x/y"), "z");
        EXPECT_TRUE(std::filesystem::is_directory(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}
