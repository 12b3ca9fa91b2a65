// The block operations on tables of cases. Markers in expected
// images are built with StartMarker/EndMarker too, so that this test program
// holds no upper-case marker text either.
#include "Exception.h"
#include "SelfImage.h"
#include "SelfReplace.h"
#include "Streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <set>
#include <string>

namespace {

using namespace std::string_literals;

std::string S(const std::string& name) { return StartMarker(name); }
std::string E(const std::string& name) { return EndMarker(name); }
// Expected images are put together here by plain concatenation and not with AppendBlock, so a
// mistake in AppendBlock cannot hide in the value it is compared with.
std::string Block(const std::string& name, const std::string& payload) { return S(name) + payload + E(name); }

// The literal is split after \x7f because a hex escape takes in every hex digit that follows, and
// the E of ELF is one. The s suffix keeps the length: built from a plain char pointer, the string
// would end at its first zero byte, after four bytes.
const std::string Exe = "\x7f" "ELF\0\1\2 executable as built\0\xff"s;

} // namespace

TEST(Markers, AreUpperCasedPrefixAndName)
{
    // The expected text is written in lower case and raised at run time. An upper-case marker
    // literal would lie in this test's own program file, where the tests that load that file would
    // find it as a block.
    EXPECT_EQ(S("Left"), UpperCase("so!#left"));
    EXPECT_EQ(S("Left").size(), 8u);
    EXPECT_EQ(S("HTMLData").substr(4), "HTMLDATA");
    EXPECT_EQ(E("top").substr(0, 2), UpperCase("eo"));
    // Only a to z change.
    EXPECT_EQ(UpperCase("az AZ 09 \xe4\xc4 _{}"), "AZ AZ 09 \xe4\xc4 _{}");
}

TEST(AppendBlock, LeftBlockIsNineteenBytes)
{
    std::string image = Exe;
    AppendBlock("Left", "323", image);
    // Start marker 8, payload 3 and end marker 8 bytes make 19.
    EXPECT_EQ(image.size(), Exe.size() + 19);
    EXPECT_EQ(image.substr(Exe.size()), UpperCase("so!#left") + "323" + UpperCase("eo!#left"));
    SelfImage = image;
    EXPECT_EQ(ReadBlock("Left"), "323");
    // Clearing matters to the other tests: an empty SelfImage is what makes ReadBlock and AddBlock
    // load the program file, so an image left here would be used in its place.
    SelfImage.clear();
}

struct ReadCase {
    const char* what;
    std::string image;
    std::string name;
    std::string expected;
    // GoogleTest finds this friend by the argument's type and prints the short label, not the raw
    // bytes of the image.
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }
};

class ReadBlockTable : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadBlockTable, GivesThePayload)
{
    const ReadCase& c = GetParam();
    // Each image in the table starts with Exe, so SelfImage is not empty here and ReadBlock does
    // not turn to the program file.
    SelfImage = c.image;
    EXPECT_EQ(ReadBlock(c.name), c.expected) << c.what;
    EXPECT_EQ(SelfImage, c.image) << "ReadBlock must not change the image";
    // The view is the same payload, inside the image itself.
    const std::string_view view = ReadBlockView(c.name);
    EXPECT_EQ(view, c.expected) << c.what;
    if (!view.empty()) {
        // Both comparisons are strict because a start marker lies before the payload and an end
        // marker after it. An empty view is left out, since a missing block gives one too and then
        // there is no place to check.
        EXPECT_TRUE(view.data() > SelfImage.data() && view.data() + view.size() < SelfImage.data() + SelfImage.size())
            << c.what;
    }
    EXPECT_EQ(SelfImage, c.image) << "ReadBlockView must not change the image";
    // The view points into SelfImage, so the image may be cleared only after the last look at the
    // view.
    SelfImage.clear();
}

// The search is plain text search and knows no nesting. A start marker inside another block's
// payload counts, and the payload runs to the first matching end marker behind it. With "Topx"
// before "Top", both markers of "Top" match the beginnings of the longer ones, which gives "X1". A
// missing, an incomplete and an empty block all read as "".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBlockTable,
    testing::Values(
        ReadCase{"no blocks", Exe, "HTMLData", ""},
        ReadCase{"plain", Exe + Block("Left", "323"), "Left", "323"},
        ReadCase{"lower-case name", Exe + Block("Left", "323"), "left", "323"},
        ReadCase{"upper-case name", Exe + Block("left", "323"), "LEFT", "323"},
        ReadCase{"mixed-case name", Exe + Block("HTMLData", "<p>"), "htmldata", "<p>"},
        ReadCase{"negative position", Exe + Block("Top", "-4"), "Top", "-4"},
        ReadCase{"one of three", Exe + Block("HTMLData", "doc") + Block("Left", "1") + Block("Top", "2"), "Left", "1"},
        ReadCase{"two of one name: the first", Exe + Block("Left", "1") + Block("Left", "2"), "Left", "1"},
        ReadCase{"empty payload", Exe + Block("Left", ""), "Left", ""},
        ReadCase{"zero bytes kept", Exe + Block("Data", "a\0b\0\0"s), "Data", "a\0b\0\0"s},
        ReadCase{"every byte value", Exe + Block("Data", [] {
                     std::string all;
                     // The counter is an int because an 8-bit one could never reach 256 and the
                     // loop would not end.
                     for (int i = 0; i < 256; ++i)
                         all += static_cast<char>(i);
                     return all;
                 }()), "Data", [] {
                     std::string all;
                     for (int i = 0; i < 256; ++i)
                         all += static_cast<char>(i);
                     return all;
                 }()},
        ReadCase{"start marker without end", Exe + S("Left") + "323", "Left", ""},
        ReadCase{"end marker only", Exe + "323" + E("Left"), "Left", ""},
        ReadCase{"end marker before the payload", Exe + E("Left") + S("Left") + "323", "Left", ""},
        ReadCase{"payload holds its own end marker", Exe + Block("Data", "ab" + E("Data") + "cd"), "Data", "ab"},
        ReadCase{"payload holds another block's start marker",
                 Exe + Block("HTMLData", "x" + S("Left") + "y") + Block("Left", "323"), "Left",
                 "y" + E("HTMLData") + S("Left") + "323"},
        // The first start marker is a prefix of the longer name's marker.
        ReadCase{"name is a prefix of another", Exe + Block("Topx", "1") + Block("Top", "2"), "Top", "X1"},
        ReadCase{"one-letter name", Exe + Block("a", "b"), "A", "b"}));

struct RemoveCase {
    const char* what;
    std::string image;
    std::string name;
    std::string expected;
    friend void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.what; }
};

class RemoveBlockTable : public testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveBlockTable, RemovesTheFirstBlock)
{
    const RemoveCase& c = GetParam();
    // The parameter is const and RemoveBlock edits the string it is given, so each case works on a
    // copy.
    std::string image = c.image;
    RemoveBlock(c.name, image);
    EXPECT_EQ(image, c.expected) << c.what;
}

// Removal takes everything from the start marker through the first end marker behind it. For the
// payload "ab", end marker, "cd", this leaves "cd" and the block's last end marker. Without a
// complete pair the image stays as it is, stray markers included.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveBlockTable,
    testing::Values(
        RemoveCase{"no blocks", Exe, "HTMLData", Exe},
        RemoveCase{"empty image", "", "Left", ""},
        RemoveCase{"the only block", Exe + Block("Left", "323"), "Left", Exe},
        RemoveCase{"any case", Exe + Block("Left", "323"), "lEfT", Exe},
        RemoveCase{"middle block", Exe + Block("HTMLData", "d") + Block("Left", "1") + Block("Top", "2"), "Left",
                   Exe + Block("HTMLData", "d") + Block("Top", "2")},
        RemoveCase{"first of two", Exe + Block("Left", "1") + Block("Left", "2"), "Left", Exe + Block("Left", "2")},
        RemoveCase{"empty payload", Exe + Block("Left", "") + Block("Top", "5"), "Left", Exe + Block("Top", "5")},
        RemoveCase{"start without end", Exe + S("Left") + "323", "Left", Exe + S("Left") + "323"},
        RemoveCase{"end before start", Exe + E("Left") + S("Left") + "3", "Left", Exe + E("Left") + S("Left") + "3"},
        RemoveCase{"payload holds its own end marker", Exe + Block("Data", "ab" + E("Data") + "cd"), "Data",
                   Exe + "cd" + E("Data")},
        RemoveCase{"zero bytes around", "\0\0"s + Block("Data", "\0"s) + "\0"s, "Data", "\0\0\0"s}));

TEST(ReadBlock, TwoBlocksOfOneNameReadInTurnAsTheFirstIsRemoved)
{
    SelfImage = Exe + Block("Left", "1") + Block("Left", "2");
    EXPECT_EQ(ReadBlock("Left"), "1");
    // SelfImage itself is passed, so the next ReadBlock sees the shortened image and reaches the
    // second block.
    RemoveBlock("Left", SelfImage);
    EXPECT_EQ(ReadBlock("Left"), "2");
    RemoveBlock("Left", SelfImage);
    EXPECT_EQ(SelfImage, Exe);
    SelfImage.clear();
}

TEST(AppendBlock, AddsExactlyMarkersAndPayload)
{
    // Past some megabytes a payload that is moved in is copied piece by piece
    // and its memory given back behind the copy: every byte must come through.
    std::string large((20u << 20) + 3, '\0');
    // The pattern i * 7 repeats after 256 bytes, so i / 4093 shifts it a little further on. Bytes
    // 4096 apart then differ by 1 or 2, and a page copied to the wrong place shows.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
    const struct {
        std::string name, payload;
    } cases[] = {{"Left", "323"}, {"Top", "-4"}, {"HTMLData", ""}, {"HTMLData", "\0\xff\r\n"s},
                 {"x", std::string(70000, 'a')}, {"HTMLData", large}};
    for (const auto& c : cases) {
        const std::string expected = Exe + S(c.name) + c.payload + E(c.name);
        std::string image = Exe;
        AppendBlock(c.name, c.payload, image);
        // Compared inside EXPECT_TRUE, so that a failure does not print megabytes.
        EXPECT_TRUE(image == expected) << c.name << " of " << c.payload.size() << " bytes";
        SelfImage = image;
        EXPECT_TRUE(ReadBlock(c.name) == c.payload);

        std::string moved = Exe;
        std::string payload = c.payload;
        AppendBlock(c.name, std::move(payload), moved);
        EXPECT_TRUE(moved == expected) << c.name << " of " << c.payload.size() << " bytes, moved in";
        // A standard move promises no particular state of its source; that the payload ends up
        // empty is a promise of AppendBlock itself.
        EXPECT_TRUE(payload.empty());
    }
    SelfImage.clear();
}

TEST(AddBlock, AppendsToALoadedImage)
{
    SelfImage = Exe;
    const std::string document = "<p>doc\0</p>"s;
    AddBlock("HTMLData", document);
    std::string left = "10";
    AddBlock("Left", std::move(left));
    AddBlock("Top", "20");
    EXPECT_EQ(SelfImage, Exe + Block("HTMLData", document) + Block("Left", "10") + Block("Top", "20"));
    EXPECT_TRUE(left.empty());
    SelfImage.clear();
}

TEST(AddBlock, LoadsTheProgramFileWhenEmpty)
{
    SelfImage.clear();
    AddBlock("Left", "10");
    // The result must be copied before LoadSelfImage, which puts the bare program file into
    // SelfImage again.
    const std::string image = SelfImage;
    LoadSelfImage();
    EXPECT_EQ(image, SelfImage + Block("Left", "10"));
    // The comparison above would also hold if both loads gave nothing; the size rules that out.
    EXPECT_GT(SelfImage.size(), 1000u);
#ifdef _WIN32
    EXPECT_EQ(SelfImage.substr(0, 2), "MZ"); // the system's own program format
#else
    EXPECT_EQ(SelfImage.substr(0, 4), "\x7f" "ELF");
#endif
    SelfImage.clear();
}

TEST(ReadBlock, LoadsTheProgramFileWhenEmptyAndFindsNothingInIt)
{
    SelfImage.clear();
    EXPECT_EQ(ReadBlock("HTMLData"), "");
    EXPECT_EQ(ReadBlock("Left"), "");
    EXPECT_FALSE(SelfImage.empty()) << "stays loaded";
    SelfImage.clear();
}

TEST(StreamToText, WholeContentAndPositionZero)
{
    const struct {
        std::string content;
        int64_t position;
    } cases[] = {{"", 0}, {"", 5}, {"abc", 0}, {"abc", 2}, {"abc", 3}, {"a\0b"s, 1}, {std::string(100000, 'z'), 77}};
    for (const auto& c : cases) {
        TMemoryStream m;
        m.WriteBuffer(c.content.data(), static_cast<int64_t>(c.content.size()));
        // Position 5 in an empty stream lies past its end. StreamToText must still read from the
        // start, and the caller's position is not restored.
        m.SetPosition(c.position);
        EXPECT_EQ(StreamToText(m), c.content);
        EXPECT_EQ(m.Position(), 0);
    }
}

// Taken from a memory stream: the whole content, whatever the position, and
// the stream is left empty at position 0, ready for new bytes.
TEST(StreamToText, TakenFromAMemoryStream)
{
    const struct {
        std::string content;
        int64_t position;
    } cases[] = {{"", 0}, {"", 5}, {"abc", 2}, {"a\0b"s, 3}, {std::string(5u << 20, 'z'), 77}};
    for (const auto& c : cases) {
        TMemoryStream m;
        m.WriteBuffer(c.content.data(), static_cast<int64_t>(c.content.size()));
        m.SetPosition(c.position);
        EXPECT_TRUE(StreamToText(std::move(m)) == c.content) << c.content.size() << " bytes";
        EXPECT_EQ(m.Size(), 0);
        EXPECT_EQ(m.Position(), 0);
        // Writing after the move shows that the stream can be used again: a size or position left
        // from the old content would spoil the "new" read back.
        m.WriteBuffer("new", 3);
        EXPECT_EQ(StreamToText(m), "new");
    }
}

namespace {
// A stream that claims five bytes and yields three.
class TShortStream : public TStream {
public:
    int64_t Read(void* buffer, int64_t count) override
    {
        // Asked for 5 bytes at position 0 it gives min(5, 3) = 3, and the next call gives 0, the
        // sign of the end.
        const int64_t n = std::min<int64_t>(count, 3 - Pos);
        std::memset(buffer, 'x', static_cast<size_t>(n));
        Pos += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        // Seeking from the end answers by the claimed size, 5, and leaves Pos alone, so measuring
        // by Seek agrees with Size().
        if (origin == TSeekOrigin::End)
            return 5 + offset;
        Pos = origin == TSeekOrigin::Beginning ? offset : Pos + offset;
        return Pos;
    }
    int64_t Size() override { return 5; }
    int64_t Pos = 0;
};
} // namespace

TEST(StreamToText, ShortStreamRaisesReadError)
{
    TShortStream m;
    try {
        StreamToText(m);
        // Reached when the short content is returned as if it were whole.
        FAIL() << "no exception";
    } catch (const EReadError& e) {
        EXPECT_STREQ(e.what(), "Stream read error");
    }
}

TEST(Spaces, EncodeAndDecode)
{
    const struct {
        std::string plain, encoded;
    } cases[] = {{"", ""}, {"app.exe", "app.exe"}, {"my prog.exe", "my?prog.exe"}, {"  a  ", "??a??"}};
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeSpaces(c.plain), c.encoded);
        EXPECT_EQ(DecodeSpaces(c.encoded), c.plain);
    }
    // The pair is not reversible for names that hold "?": "a?b c" encodes to "a?b?c", which
    // decodes to "a b c".
    EXPECT_EQ(DecodeSpaces("a?b c"), "a b c");
    EXPECT_EQ(EncodeSpaces("a?b c"), "a?b?c");
}

// Every name comes back exactly, and no two names share an argument: "a?b"
// and "a b" are different files.
TEST(TargetName, EveryNameComesBackAndNoTwoShareAnArgument)
{
    // A name with "?" travels unchanged behind one extra blank. The other form turns all its
    // blanks into "?", so a leading blank tells the two apart. " a?" becomes "  a?", and decoding
    // drops just the first blank.
    const struct {
        std::string name, argument;
    } cases[] = {{"app.exe", "app.exe"}, {"my prog.exe", "my?prog.exe"}, {"  a  ", "??a??"},
                 {"a?b", " a?b"},         {"a? b", " a? b"},              {"?", " ?"},
                 {" a?", "  a?"},         {"??", " ??"}};
    std::set<std::string> arguments;
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeTargetName(c.name), c.argument) << c.name;
        EXPECT_EQ(DecodeTargetName(c.argument), c.name) << c.argument;
        // The second member of insert's result is false when the argument is already in the set,
        // that is, when two names share it.
        EXPECT_TRUE(arguments.insert(c.argument).second) << c.argument;
    }
    EXPECT_EQ(DecodeTargetName(EncodeTargetName("a b")), "a b");
    EXPECT_NE(EncodeTargetName("a b"), EncodeTargetName("a?b"));
}
