// The pieces of the commit and hand-off that run inside one process:
// WaitPumping, the signed tick compare, WriteImageFile, an empty commit and
// the hand-off of a normal start. The exchange itself is in test_exchange.
#include "Application.h"
#include "Exception.h"
#include "SelfImage.h"
#include "SelfReplace.h"
#include "ProgramFile.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono;

namespace {

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A file that is missing or empty gives an empty string here, so tests that care about
    // existence ask access() instead.
    s << in.rdbuf();
    return s.str();
}

// Keeps the permission, set-id and sticky bits and drops the file type, so the result compares
// directly with a mode. A failed stat gives 0.
unsigned Mode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class WriteImage : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X's in place, so this must be a writable array. The blank in the
        // name puts a path with a space through every test of the fixture.
        char pattern[] = "/tmp/tavelk-write XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Dir = std::string(pattern) + "/";
    }
    void TearDown() override
    {
        // The single quotes keep the blank in Dir from splitting the path in two. A failed removal
        // does not fail the test.
        if (std::system(("rm -rf '" + Dir + "'").c_str()) != 0) {
        }
    }
    std::string Dir;
};

} // namespace

TEST(TickBefore, SignedThirtyTwoBitCompare)
{
    // The expected values follow the signed reading: 0x7ffffff0 + 20 is 0x80000004, a negative
    // number and so earlier than now, while 0xfffffff0 is -16 and comes before 5.
    const struct {
        uint32_t now, deadline;
        bool before;
    } cases[] = {
        {0, 10, true},
        {10, 10, false},
        {11, 10, false},
        {0x7ffffff0u, 0x7ffffffau, true},
        {0x7ffffff0u, 0x7ffffff0u + 20u, false}, // deadline past the sign boundary: at once
        {0xfffffff0u, 0x00000005u, true},        // wrap of the unsigned counter: still waits
        {0x80000000u, 0x8000000au, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TickBefore(c.now, c.deadline), c.before) << std::hex << c.now << " " << c.deadline;
}

TEST(WaitPumping, WaitsAndDispatchesEvents)
{
    bool ran = false;
    // A queued call runs only when the event loop dispatches it, so ran turns true only if the
    // wait pumps events.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { ran = true; }, Qt::QueuedConnection);
    const auto start = steady_clock::now();
    WaitPumping(30);
    const auto took = steady_clock::now() - start;
    EXPECT_TRUE(ran);
    // One millisecond less than asked leaves room for tick rounding.
    EXPECT_GE(took, milliseconds(29));
    EXPECT_LT(took, milliseconds(1000));
    const auto zero = steady_clock::now();
    WaitPumping(0);
    WaitPumping(-5);
    EXPECT_LT(steady_clock::now() - zero, milliseconds(100));
}

TEST_F(WriteImage, WritesTheImageWithTheProgramsModeAndLeavesNothingElse)
{
    // The explicit length is needed because the text holds a zero byte; without it the string
    // would end after "MZ".
    const std::string image("MZ\0\xff image", 10);
    WriteImageFile(image, Dir + "out.exe");
    EXPECT_EQ(Read(Dir + "out.exe"), image);
    EXPECT_EQ(Mode(Dir + "out.exe"), System::ProgramFileMode() | S_IWUSR);
    EXPECT_EQ(access((Dir + "out.exe.tavelk-new").c_str(), F_OK), -1);
}

TEST_F(WriteImage, ReplacesAnExistingFileEvenAReadOnlyOne)
{
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode changes. It is longer than "new", so a leftover tail would show in the comparison.
    std::ofstream(Dir + "out.exe") << "an old and longer content";
    chmod((Dir + "out.exe").c_str(), 0444);
    WriteImageFile("new", Dir + "out.exe");
    EXPECT_EQ(Read(Dir + "out.exe"), "new");
    EXPECT_EQ(Mode(Dir + "out.exe"), System::ProgramFileMode() | S_IWUSR);
}

TEST_F(WriteImage, EmptyImageWritesNothing)
{
    WriteImageFile("", Dir + "out.exe");
    EXPECT_EQ(access((Dir + "out.exe").c_str(), F_OK), -1);
}

TEST_F(WriteImage, RelativeNameLiesInTheProgramsDirectory)
{
    const std::string name = "tavelk-write-test.tmp";
    WriteImageFile("relative", name);
    EXPECT_EQ(Read(System::ProgramDir() + name), "relative");
    // This file lies outside Dir, so TearDown would not remove it.
    unlink((System::ProgramDir() + name).c_str());
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd) + "/", System::ProgramDir());
}

TEST_F(WriteImage, FailureRaisesCannotCreateAndLeavesNoFile)
{
    const std::string name = Dir + "no such dir/out.exe";
    try {
        WriteImageFile("x", name);
        FAIL() << "no exception";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file " + name);
    }
    // A name that is a directory: the rename fails, the sibling goes away.
    mkdir((Dir + "adir").c_str(), 0755);
    EXPECT_THROW(WriteImageFile("x", Dir + "adir"), EFCreateError);
    EXPECT_EQ(access((Dir + "adir.tavelk-new").c_str(), F_OK), -1);
}

TEST(CommitSelfImage, EmptyImageDoesNothing)
{
    // SelfImage is shared by the whole process, so the test sets the empty state itself.
    SelfImage.clear();
    CommitSelfImage();
    EXPECT_FALSE(Application::Terminated());
    EXPECT_EQ(access((System::ProgramDir() + "temp0a0.exe").c_str(), F_OK), -1);
}

TEST(StartupHandOff, NormalStartOnlySetsTheCurrentDirectory)
{
    // Starting from another directory makes the last check prove that StartupHandOff did the
    // change.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_TRUE(StartupHandOff());
    EXPECT_FALSE(Application::Terminated());
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd) + "/", System::ProgramDir());
}

int main(int argc, char** argv)
{
    // The application object must exist before the tests run, since WaitPumping's test posts to
    // its instance.
    QCoreApplication app(argc, argv);
    // Takes GoogleTest's own flags out of argv before System::Init receives it.
    testing::InitGoogleTest(&argc, argv);
    System::Init(argc, argv);
    return RUN_ALL_TESTS();
}
