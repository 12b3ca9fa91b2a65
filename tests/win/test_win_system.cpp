// The system services on Windows: command line and own path in wide
// characters, a running program's file that the system protects, the
// read-only attribute, the atomic replacement, starting a program whose path
// has blanks and letters beyond ASCII, and the tick counter.
// windows.h first: it names its A/W function pairs by macros, two of which
// (DeleteFile, ReplaceFile) are names of System's functions.
#include <windows.h>
#undef DeleteFile
#undef ReplaceFile

#include "Exception.h"
#include "Streams.h"
#include "Files.h"
#include "Processes.h"
#include "ProgramFile.h"
#include "TickCount.h"
#include "win/WinText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <io.h>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::string ReadAll(const std::string& path)
{
    try {
        TFileStream in(path, TFileMode::OpenRead);
        std::string text(static_cast<size_t>(in.Size()), '\0');
        in.ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
        return text;
    } catch (const EStreamError&) {
        return {};
    }
}

void WriteAll(const std::string& path, const std::string& text)
{
    TFileStream out(path, TFileMode::Create);
    out.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

// Waits (bounded) until the file exists.
bool AwaitFile(const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!System::FileExists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class SystemTest : public testing::Test {
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        const DWORD n = GetTempPathW(MAX_PATH, temp);
        ASSERT_GT(n, 0u);
        // Blanks and letters beyond ASCII in every path the tests use.
        Dir = Utf8FromWide(temp, static_cast<int>(n)) + "tavelk s\xc3\xbcst\xc3\xa9m "
            + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++Serial) + "\\";
        ASSERT_TRUE(CreateDirectoryW(WideFromUtf8(Dir).c_str(), nullptr)) << GetLastError();
    }
    void TearDown() override
    {
        WIN32_FIND_DATAW found;
        const std::wstring dir = WideFromUtf8(Dir);
        const HANDLE h = FindFirstFileW((dir + L"*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = dir + found.cFileName;
                SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(name.c_str());
            } while (FindNextFileW(h, &found));
            FindClose(h);
        }
        RemoveDirectoryW(dir.c_str());
    }

    // A copy of the probe program under the given name in Dir.
    std::string Probe(const std::string& name)
    {
        const std::string path = Dir + name;
        EXPECT_TRUE(CopyFileW(WideFromUtf8(TAVELK_WIN_PROBE).c_str(), WideFromUtf8(path).c_str(), FALSE))
            << GetLastError();
        return path;
    }

    std::string Dir;
    static inline int Serial = 0;
};

} // namespace

TEST(System, CommandLineAndOwnPath)
{
    char a0[] = "ignored";
    char* argv[] = {a0, nullptr};
    System::Init(1, argv);
    // The wide command line is the source, not the C runtime's argv: ctest
    // runs each test with a filter argument. (Arguments beyond ASCII: see
    // the start of a program below.)
    EXPECT_NE(System::ParamStr(0), "ignored");
    ASSERT_GE(System::ParamCount(), 1);
    EXPECT_EQ(System::ParamStr(1).rfind("--gtest_filter=", 0), 0u) << System::ParamStr(1);
    EXPECT_EQ(System::ParamStr(System::ParamCount() + 1), "");
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_EQ(System::ProgramPath(), Utf8FromWide(self, static_cast<int>(n)));
    EXPECT_EQ(System::ProgramFileName(), "test_win_system.exe");
    EXPECT_EQ(System::ProgramDir() + System::ProgramFileName(), System::ProgramPath());
    EXPECT_EQ(System::ProgramDir().back(), '\\');
}

// The program's file is protected by the system itself while it runs: no
// deletion, no writing; once the program has ended, both work.
TEST_F(SystemTest, ARunningProgramsFileCannotBeDeleted)
{
    const std::string prog = Probe("running prog.exe");
    System::SetCurrentDir(Dir);
    System::StartProgram(prog, "wait");
    ASSERT_TRUE(AwaitFile(Dir + "out"));
    EXPECT_TRUE(System::FileInUse(prog));
    EXPECT_FALSE(System::DeleteFile(prog));
    EXPECT_TRUE(System::FileExists(prog));
    WriteAll(Dir + "stop", "");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (System::FileInUse(prog) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(System::FileInUse(prog));
    EXPECT_TRUE(System::DeleteFile(prog));
    EXPECT_FALSE(System::FileExists(prog));
}

// A file a program is to run from (the temporary copy): refused while a
// program runs from it; once written, held by the writer's lock before any
// program runs from it, so that no other writer takes it over meanwhile; the
// lock is handed on to the program started from it, and let go at its end.
TEST_F(SystemTest, ReplaceIdleFileIsRefusedWhileInUseAndHoldsTheNewFile)
{
    const std::string prog = Probe("idle prog.exe");
    const std::string image = ReadAll(prog);
    System::SetCurrentDir(Dir);
    System::StartProgram(prog, "wait");
    ASSERT_TRUE(AwaitFile(Dir + "out"));
    EXPECT_THROW(System::ReplaceIdleFile(prog, "other", 0755, false), EFCreateError);
    WriteAll(Dir + "stop", "");
    const auto stopped = std::chrono::steady_clock::now() + 20s;
    while (System::FileInUse(prog) && std::chrono::steady_clock::now() < stopped)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(System::FileInUse(prog));
    DeleteFileW(WideFromUtf8(Dir + "stop").c_str());
    DeleteFileW(WideFromUtf8(Dir + "out").c_str());

    {
        const TFileLock lock = System::ReplaceIdleFile(prog, image, 0755, false);
        EXPECT_TRUE(System::FileInUse(prog)) << "held before any program runs from it";
        EXPECT_FALSE(System::DeleteFile(prog));
        EXPECT_THROW(System::ReplaceIdleFile(prog, "other", 0755, false), EFCreateError);
        EXPECT_EQ(ReadAll(prog), image);
        System::StartProgram(prog, {"wait"}, &lock);
        ASSERT_TRUE(AwaitFile(Dir + "out"));
    }
    EXPECT_TRUE(System::FileInUse(prog)) << "held by the program";
    WriteAll(Dir + "stop", "");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (System::FileInUse(prog) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(System::FileInUse(prog)) << "let go when the program ended";
    EXPECT_TRUE(System::DeleteFile(prog));
}

TEST_F(SystemTest, DeleteFileOfAnAbsentFileIsDone)
{
    EXPECT_TRUE(System::DeleteFile(Dir + "absent"));
    EXPECT_TRUE(System::DeleteFile(Dir + "no folder\\absent"));
    EXPECT_FALSE(System::FileInUse(Dir + "absent"));
}

TEST_F(SystemTest, ReadOnlyFileIsRefusedUntilTheAttributeIsCleared)
{
    const std::string path = Dir + "r\xc3\xb6 file";
    WriteAll(path, "x");
    EXPECT_FALSE(System::IsReadOnly(path));
    ASSERT_TRUE(SetFileAttributesW(WideFromUtf8(path).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(System::IsReadOnly(path));
    EXPECT_FALSE(System::DeleteFile(path));
    EXPECT_TRUE(System::FileExists(path));
    System::ClearReadOnly(path);
    EXPECT_FALSE(System::IsReadOnly(path));
    EXPECT_TRUE(System::DeleteFile(path));
    EXPECT_FALSE(System::IsReadOnly(Dir + "absent"));
}

TEST_F(SystemTest, ReplaceFileSwapsTheWholeFileAndLeavesNoSibling)
{
    const std::string path = Dir + "image file.exe";
    WriteAll(path, "old contents, longer than the new ones");
    const std::string data("new\0bytes\r\n", 11);
    System::ReplaceFile(path, data, 0755, true);
    EXPECT_EQ(ReadAll(path), data);
    EXPECT_FALSE(System::IsReadOnly(path));
    EXPECT_FALSE(System::FileExists(path + ".tavelk-new"));
    // Without any write bit the new file is read-only.
    System::ReplaceFile(path, "ro", 0555, false);
    EXPECT_EQ(ReadAll(path), "ro");
    EXPECT_TRUE(System::IsReadOnly(path));
}

TEST_F(SystemTest, AFailedReplaceLeavesTheFileAndNoSibling)
{
    const std::string path = Dir + "no such folder\\file";
    try {
        System::ReplaceFile(path, "data", 0644, true);
        FAIL() << "no exception";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot create file " + path, 0), 0u) << e.what();
    }
    EXPECT_FALSE(System::FileExists(path + ".tavelk-new"));
}

// Two writers of one name at once (two runs committing together): each
// write ends whole or is refused, so the name always reaches one writer's
// whole data, never a mix or a part.
TEST_F(SystemTest, TwoWritersOfOneNameNeverMixTheirData)
{
    const std::string path = Dir + "prog.exe";
    const std::string a(4 << 20, 'a'), b(4 << 20, 'b');
    for (int round = 0; round < 20; ++round) {
        WriteAll(path, "old");
        auto write = [&path](const std::string& data) {
            try {
                System::ReplaceFile(path, data, 0755, false);
            } catch (const EStreamError&) {
                // Refused: the other writer holds the name.
            }
        };
        std::thread other(write, std::cref(b));
        write(a);
        other.join();
        const std::string now = ReadAll(path);
        ASSERT_TRUE(now == a || now == b || now == "old")
            << "round " << round << ": " << now.size() << " bytes, " << now.substr(0, 8) << "...";
        EXPECT_FALSE(System::FileExists(path + ".tavelk-new")) << "round " << round;
    }
}

// The streaming replacement (tavelk-get -o): the fresh file beside the name
// takes the data through its C runtime descriptor in binary mode, and only a
// commit puts it under the name.
TEST_F(SystemTest, FileReplacementWritesAsTheDataArrivesAndCommitsWhole)
{
    const std::string path = Dir + "doc ü.bin";
    WriteAll(path, "old contents, longer than the new ones");
    const std::string data("a\r\nb\nc\x1a\0d\r", 10);
    {
        System::TFileReplacement fresh(path, 0644);
        EXPECT_EQ(fresh.FreshName(), path + ".tavelk-new");
        ASSERT_GE(fresh.Handle(), 0);
        ASSERT_EQ(_write(fresh.Handle(), data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
        EXPECT_EQ(ReadAll(path), "old contents, longer than the new ones") << "untouched until the commit";
        // A second writer of the same name is refused while this one holds it,
        // with the system's reason.
        try {
            System::TFileReplacement second(path, 0644);
            ADD_FAILURE() << "a second writer was let in";
        } catch (const EFCreateError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot create file " + path);
            EXPECT_FALSE(e.SystemReason.empty());
        }
        fresh.Commit(true);
    }
    EXPECT_EQ(ReadAll(path), data) << "no CR added, nothing lost";
    EXPECT_FALSE(System::FileExists(path + ".tavelk-new"));

    // Uncommitted (discarded, or dropped): the name keeps its file, no sibling stays.
    for (const bool discard : {true, false}) {
        {
            System::TFileReplacement fresh(path, 0644);
            _write(fresh.Handle(), "partial", 7);
            if (discard)
                fresh.Discard();
        }
        EXPECT_EQ(ReadAll(path), data) << discard;
        EXPECT_FALSE(System::FileExists(path + ".tavelk-new")) << discard;
    }
}

// A leftover of a killed run (nobody holds it) does not stop the next one;
// without a write bit the committed file is read-only.
TEST_F(SystemTest, FileReplacementTakesALeftoverAndKeepsReadOnly)
{
    const std::string path = Dir + "doc";
    // A killed run's fresh file may be read-only: it had taken the mode of a
    // read-only target just before its rename.
    for (const bool leftoverReadOnly : {false, true}) {
        WriteAll(path + ".tavelk-new", "left by a killed run");
        if (leftoverReadOnly) {
            ASSERT_TRUE(SetFileAttributesW(WideFromUtf8(path + ".tavelk-new").c_str(), FILE_ATTRIBUTE_READONLY));
        }
        System::TFileReplacement fresh(path, 0444);
        _write(fresh.Handle(), "new", 3);
        fresh.Commit(false);
        EXPECT_EQ(ReadAll(path), "new") << leftoverReadOnly;
        EXPECT_TRUE(System::IsReadOnly(path)) << leftoverReadOnly;
        EXPECT_FALSE(System::FileExists(path + ".tavelk-new")) << leftoverReadOnly;
        // The next replacement takes the place of a read-only file too.
        System::ReplaceFile(path, "newer", 0644, true);
        EXPECT_EQ(ReadAll(path), "newer") << leftoverReadOnly;
        EXPECT_FALSE(System::IsReadOnly(path)) << leftoverReadOnly;
    }
}

TEST_F(SystemTest, SameFileAndPlainFile)
{
    const std::string path = Dir + "a";
    WriteAll(path, "x");
    EXPECT_TRUE(System::SameFile(path, Dir + "." + "\\a"));
    WriteAll(Dir + "b", "x");
    EXPECT_FALSE(System::SameFile(path, Dir + "b"));
    EXPECT_FALSE(System::SameFile(path, Dir + "absent"));
    EXPECT_TRUE(System::IsPlainFile(path));
    EXPECT_FALSE(System::IsPlainFile(Dir));
    EXPECT_TRUE(System::FileExists(Dir));
}

// A program whose path has blanks and non-ASCII letters, named relative to
// the current directory, gets its argument text unchanged (blanks, quotes,
// backslashes and non-ASCII letters too) and starts in the current directory.
TEST_F(SystemTest, StartProgramWithBlanksAndWideLettersInItsPath)
{
    const struct {
        const char* argument;
    } cases[] = {{"my prog.exe"}, {"d\xc3\xa9j\xc3\xa0 vu \"quoted\" \\back\\\\"}, {""}, {"trailing\\"}};
    const std::string prog = Probe("pr\xc3\xb8g with blanks.exe");
    wchar_t old[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, old);
    for (const auto& c : cases) {
        DeleteFileW(WideFromUtf8(Dir + "out").c_str());
        System::SetCurrentDir(Dir);
        System::StartProgram("pr\xc3\xb8g with blanks.exe", c.argument);
        SetCurrentDirectoryW(old);
        ASSERT_TRUE(AwaitFile(Dir + "out")) << c.argument;
        std::string cwd = Dir.substr(0, Dir.size() - 1);
        EXPECT_EQ(ReadAll(Dir + "out"), std::string(c.argument) + "\n" + prog + "\n" + cwd + "\n");
    }
}

// Names whose full path has MAX_PATH characters or more reach the file calls
// with the long-path prefix, which every Windows takes; shorter ones as they
// are.
TEST(WinText, WideFileNameTakesTheLongPathPrefixFromMaxPathOn)
{
    const std::string dir259 = "C:\\" + std::string(250, 'd') + "\\"; // with "x.exe": 259 characters
    const std::string share = "\\\\server\\share\\" + std::string(250, 's') + "\\x.exe";
    struct TCase {
        std::string Name;
        std::wstring Expected;
    } cases[] = {
        {"C:\\short\\name.exe", L"C:\\short\\name.exe"},
        {dir259 + "x.exe", WideFromUtf8(dir259 + "x.exe")},
        {dir259 + "xy.exe", L"\\\\?\\" + WideFromUtf8(dir259 + "xy.exe")},
        {"C:/" + std::string(250, 'd') + "/xy.exe", L"\\\\?\\" + WideFromUtf8(dir259 + "xy.exe")},
        {share, L"\\\\?\\UNC\\" + WideFromUtf8(share.substr(2))},
        {"\\\\?\\" + dir259 + "xy.exe", L"\\\\?\\" + WideFromUtf8(dir259 + "xy.exe")},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(WideFileName(c.Name), c.Expected) << c.Name;

    // A relative name counts with the current directory's path.
    const std::string longName(MAX_PATH, 'n');
    const std::wstring wide = WideFileName(longName);
    EXPECT_EQ(wide.rfind(L"\\\\?\\", 0), 0u);
    EXPECT_EQ(wide.substr(wide.size() - longName.size() - 1), L"\\" + WideFromUtf8(longName));
}

// Files in a folder whose path is longer than MAX_PATH: written, replaced,
// read, found in use and deleted by their relative names in it.
TEST_F(SystemTest, FilesInAFolderWithALongPath)
{
    std::string dir = Dir;
    while (WideFromUtf8(dir).size() < MAX_PATH + 20) {
        dir += std::string(60, 'f') + "\\";
        ASSERT_TRUE(CreateDirectoryW(WideFileName(dir).c_str(), nullptr)) << dir;
    }
    System::SetCurrentDir(dir);
    System::ReplaceFile("long.txt", "first", 0644, true);
    System::ReplaceFile("long.txt", "second", 0644, true);
    EXPECT_EQ(ReadAll(dir + "long.txt"), "second");
    EXPECT_TRUE(System::IsPlainFile("long.txt"));
    EXPECT_FALSE(System::FileInUse("long.txt"));
    EXPECT_FALSE(System::FileExists("long.txt.tavelk-new"));
    EXPECT_TRUE(System::DeleteFile("long.txt"));
    EXPECT_FALSE(System::FileExists(dir + "long.txt"));
    System::SetCurrentDir(Dir);
    for (std::string d = dir; d.size() > Dir.size(); d.erase(d.find_last_of('\\', d.size() - 2) + 1))
        RemoveDirectoryW(WideFileName(d).c_str());
}

TEST(System, TickCountCountsMilliseconds)
{
    const uint32_t a = System::GetTickCount();
    std::this_thread::sleep_for(50ms);
    const uint32_t b = System::GetTickCount();
    EXPECT_GE(b - a, 40u);
    EXPECT_LT(b - a, 2000u);
}
