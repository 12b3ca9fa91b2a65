// Where tavelk-get's document goes: the -o file that appears or is replaced
// only whole, and the descriptor stream that carries the document there.
#include "Exception.h"
#include "GetRunner.h"
#include "TFdStream.h"
#include "TOutputFile.h"
#include "support/TTempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Checks that a TOutputFile shows nothing under its target name until Commit, and that a TFdStream
// keeps order, counts and failures straight on files and pipes. The file tests write through the
// descriptor from Fd(), then inspect the directory from outside: its entries, the target's content
// and its mode. A block that ends without Commit must leave the directory as it was. The stream
// tests own their descriptors and close them by hand, since the stream is only lent one. In the
// pipe tests, the order of closing decides what the other end sees.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// The error check follows the write at once, so a failed write is reported here and not as a
// puzzling file content later. The ASSERT leaves only this helper; the calling test goes on.
void WriteAll(int fd, const std::string& bytes)
{
    TFdStream s(fd);
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    ASSERT_FALSE(s.Failed()) << s.ErrorText();
}

class OutputFile : public ::testing::Test {
protected:
    // The umask belongs to the whole process, so it is pinned for the test and put back
    // afterwards. With 022 a new file asked for as 0666 comes out as 0644, whatever the caller's
    // shell had set.
    void SetUp() override { FOldMask = ::umask(022); }
    void TearDown() override { ::umask(FOldMask); }

    TTempDir Dir{"tavelk-get-out"};
    mode_t FOldMask = 0;
};

TEST_F(OutputFile, NewNameAppearsOnlyAtCommit)
{
    const std::string target = Dir.File("doc.html");
    {
        TOutputFile out(target);
        ASSERT_FALSE(out.TempName().empty());
        // The temporary file has to lie beside the target: a rename is atomic only within one file
        // system. The extra 1 in the length covers the slash.
        EXPECT_EQ(out.TempName().substr(0, Dir.Path().size() + 1), Dir.Path() + "/");
        WriteAll(out.Fd(), "half");
        // The single entry is the temporary file, as the next check shows that the target's name
        // is still free.
        EXPECT_EQ(DirectoryEntries(Dir.Path()).size(), 1u);
        EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the name exists before the document is whole";
        WriteAll(out.Fd(), " and the rest");
        out.Commit();
    }
    EXPECT_EQ(ReadTestFile(target), "half and the rest");
    EXPECT_EQ(DirectoryEntries(Dir.Path()), std::vector<std::string>{"doc.html"});
    EXPECT_EQ(ModeOf(target) & 07777, 0644u);
}

TEST_F(OutputFile, DiscardOrDestructionLeavesNothingBehind)
{
    const std::string target = Dir.File("doc.html");
    {
        TOutputFile out(target);
        WriteAll(out.Fd(), "partial");
        out.Discard();
    }
    {
        // No Commit and no Discard here: the destructor alone has to remove the temporary file.
        TOutputFile out(target);
        WriteAll(out.Fd(), "partial");
    }
    EXPECT_EQ(DirectoryEntries(Dir.Path()), std::vector<std::string>{});
}

TEST_F(OutputFile, ExistingFileIsKeptUntilCommitThenReplacedWithItsMode)
{
    const std::string target = Dir.File("keep.txt");
    WriteTestFile(target, "old content");
    // 0640 differs from the 0644 a new file would get, so the mode check at the end can only pass
    // if the old file's mode was carried over.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    {
        TOutputFile out(target);
        WriteAll(out.Fd(), "new");
        out.Discard();
    }
    EXPECT_EQ(ReadTestFile(target), "old content");
    {
        TOutputFile out(target);
        WriteAll(out.Fd(), "new");
        EXPECT_EQ(ReadTestFile(target), "old content");
        out.Commit();
    }
    EXPECT_EQ(ReadTestFile(target), "new");
    EXPECT_EQ(ModeOf(target) & 07777, 0640u);
    EXPECT_EQ(DirectoryEntries(Dir.Path()), std::vector<std::string>{"keep.txt"});
}

TEST_F(OutputFile, ALinkKeepsPointingAtTheReplacedFile)
{
    const std::string real = Dir.File("real.txt");
    const std::string link = Dir.File("link.txt");
    WriteTestFile(real, "old");
    // The link holds a relative name, which counts from the link's directory and not from the
    // working directory. FinalName must come out as the full path of real.txt.
    ASSERT_EQ(::symlink("real.txt", link.c_str()), 0);
    {
        TOutputFile out(link);
        EXPECT_EQ(out.FinalName(), real);
        WriteAll(out.Fd(), "new");
        out.Commit();
    }
    // ModeOf uses lstat, so it sees the link itself; a rename over link.txt would have left a
    // regular file here.
    EXPECT_TRUE(S_ISLNK(ModeOf(link)));
    EXPECT_EQ(ReadTestFile(real), "new");
}

TEST_F(OutputFile, ADeviceIsWrittenDirectlyNeverReplaced)
{
    {
        TOutputFile out("/dev/null");
        EXPECT_EQ(out.TempName(), "");
        WriteAll(out.Fd(), "into nothing");
        out.Commit();
    }
    EXPECT_TRUE(S_ISCHR(ModeOf("/dev/null")));
}

TEST_F(OutputFile, PlacesThatCannotBeWrittenRaiseAndCreateNothing)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Dir.Path(), Dir.Path() + ": Is a directory"},
        {Dir.File("missing/doc.html"), "Cannot create file " + Dir.File("missing/doc.html") + ": No such file or directory"},
    };
    for (const auto& [name, message] : cases) {
        try {
            TOutputFile out(name);
            ADD_FAILURE() << name << " was accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_EQ(DirectoryEntries(Dir.Path()), std::vector<std::string>{});
}

TEST(FdStream, AClosedReaderIsKeptAsTheFailureAndLaterBlocksAreDropped)
{
    // Without this the write to a pipe that has no reader would kill the test program by signal
    // instead of failing with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    TFdStream s(fds[1]);
    // The full count comes back although nothing was written, so a caller that looks only at the
    // result goes on. Failed, ErrorText and Written tell the truth.
    EXPECT_EQ(s.Write("abc", 3), 3);
    EXPECT_TRUE(s.Failed());
    EXPECT_EQ(s.ErrorText(), "write error: Broken pipe");
    EXPECT_EQ(s.Write("def", 3), 3);
    EXPECT_EQ(s.Written(), 0);
    ::close(fds[1]);
}

TEST(FdStream, AFullNonBlockingPipeIsWaitedForNotCut)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    // 1 MiB is far more than a pipe holds by default, so the writer runs into EAGAIN while the
    // reader still sleeps.
    const std::string data = RandomTestBytes(1 << 20, 7);
    std::string received;
    std::thread reader([&] {
        char block[4096];
        ::usleep(100000); // let the writer meet a full pipe first
        for (ssize_t n; (n = ::read(fds[0], block, sizeof block)) > 0;)
            received.append(block, static_cast<size_t>(n));
    });
    TFdStream s(fds[1]);
    EXPECT_EQ(s.Write(data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
    EXPECT_FALSE(s.Failed()) << s.ErrorText();
    EXPECT_EQ(s.Written(), static_cast<int64_t>(data.size()));
    ::close(fds[1]);
    // The write end has to be closed before the join: the reader's loop ends only when read
    // returns 0, which takes the last writer's leaving.
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(received == data);
}

TEST(FdStream, GathersBlocksUntilFullOrFlushedAndKeepsTheirOrder)
{
    TTempDir dir("tavelk-get-fd");
    const int fd = ::open(dir.File("out").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Room for 10 bytes: 4 + 4 = 8 are held, and 3 more would make 11.
    TFdStream s(fd, 10);
    auto onDisk = [&] { return ReadTestFile(dir.File("out")); };

    s.Write("abcd", 4);
    s.Write("efgh", 4);
    EXPECT_EQ(onDisk(), "");
    EXPECT_EQ(s.Pending(), 8);
    s.Write("ijk", 3);            // would overfill: the gathered bytes go first
    EXPECT_EQ(onDisk(), "abcdefgh");
    EXPECT_EQ(s.Pending(), 3);
    s.Write("0123456789AB", 12);  // a block as large as the buffer goes straight through, after what waits
    EXPECT_EQ(onDisk(), "abcdefghijk0123456789AB");
    EXPECT_EQ(s.Pending(), 0);
    s.Write("z", 1);
    s.Flush();
    EXPECT_EQ(onDisk(), "abcdefghijk0123456789ABz");
    // 8 + 3 + 12 + 1 bytes, counted once they have reached the descriptor.
    EXPECT_EQ(s.Written(), 24);
    ::close(fd);
}

TEST(FdStream, ReadsAndSeeksWhereTheDescriptorCan)
{
    TTempDir dir("tavelk-get-fd");
    WriteTestFile(dir.File("f"), "0123456789");
    const int fd = ::open(dir.File("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    TFdStream file(fd);
    EXPECT_EQ(file.Size(), 10);
    char buf[4] = {};
    file.SetPosition(6);
    EXPECT_EQ(file.Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(file.Read(buf, 4), 0);
    ::close(fd);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    TFdStream pipeEnd(fds[0]);
    // A pipe has no position, and the stream reports that by its result, not by an exception.
    EXPECT_EQ(pipeEnd.Seek(0, TSeekOrigin::End), -1);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
