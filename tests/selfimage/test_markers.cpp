// The built executables hold none of the upper-case marker texts: otherwise
// the first marker found in an image could lie inside the program itself.
// Scans every ELF executable under the build folder: this test, the probe,
// and build/tavelk and build/tavelk-get when they are built.
#include "SelfImage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Offsets of "SO!#" or "EO!#" followed by an upper-case letter, the start of
// a block name. The needles are built at run time, like the store's own.
std::vector<size_t> MarkerTexts(const std::string& bytes)
{
    std::vector<size_t> found;
    for (const std::string& prefix : {UpperCase("so!#"), UpperCase("eo!#")}) {
        for (size_t at = bytes.find(prefix); at != std::string::npos; at = bytes.find(prefix, at + 1))
            if (at + 4 < bytes.size() && bytes[at + 4] >= 'A' && bytes[at + 4] <= 'Z')
                found.push_back(at);
    }
    return found;
}

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(Markers, ScannerFindsMarkersFollowedByAName)
{
    std::string image = "\x7f" "ELF...";
    EXPECT_TRUE(MarkerTexts(image).empty());
    AppendBlock("Left", "323", image);
    EXPECT_EQ(MarkerTexts(image).size(), 2u);
    EXPECT_TRUE(MarkerTexts("so!#left eo!#LEFT" + UpperCase("so!#") + "1").empty());
}

TEST(Markers, NoBuiltExecutableHoldsAnUpperCaseMarker)
{
    int scanned = 0;
    bool sawSelf = false, sawProbe = false;
    for (const auto& entry : fs::recursive_directory_iterator(TAVELK_BUILD_DIR, fs::directory_options::skip_permission_denied)) {
        if (!entry.is_regular_file() || (entry.status().permissions() & fs::perms::owner_exec) == fs::perms::none)
            continue;
        const std::string bytes = Read(entry.path());
        if (bytes.compare(0, 4, "\x7f" "ELF") != 0)
            continue;
        ++scanned;
        sawSelf |= fs::equivalent(entry.path(), "/proc/self/exe");
        sawProbe |= entry.path().filename() == "selfimage_probe";
        const auto found = MarkerTexts(bytes);
        EXPECT_TRUE(found.empty()) << entry.path() << " holds a marker text at offset " << found.front() << ": "
                                   << bytes.substr(found.front(), 12);
    }
    EXPECT_TRUE(sawSelf);
    EXPECT_TRUE(sawProbe);
    std::printf("scanned %d executables under %s\n", scanned, TAVELK_BUILD_DIR);
}
