// What tavelk-get reports: the exit status and message of a finished request,
// the declared length it checks the document against, and the progress bar's
// show/no-show decision and text.
#include "TProgressBar.h"
#include "TTavelkGet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

TRequestOutcome Answered(int status, int64_t declared = -1, int64_t bytes = 0)
{
    TRequestOutcome o;
    o.ResponseSeen = true;
    o.StatusCode = status;
    o.ReasonPhrase = "Reason";
    o.DeclaredLength = declared;
    o.DocumentBytes = bytes;
    return o;
}

struct TVerdictCase {
    const char* Name;
    TRequestOutcome Outcome;
    int ExitCode;
    std::string Message;
};

TEST(JudgeOutcome, TableOfEnds)
{
    TRequestOutcome local;
    local.LocalFailure = true;
    local.LocalMessage = "Cannot open file x";
    TRequestOutcome refused = Answered(404);
    refused.ResponseSeen = false;
    refused.ReasonPhrase = "Connection refused (Error #10061)";
    TRequestOutcome silent;
    TRequestOutcome noReason = Answered(500);
    noReason.ReasonPhrase.clear();
    TRequestOutcome headerless = Answered(0, -1, 120);
    TRequestOutcome head = Answered(200, 5000, 0);
    head.Head = true;

    const std::vector<TVerdictCase> cases = {
        {"200", Answered(200, 10, 10), 0, ""},
        {"200 without a length", Answered(200, -1, 0), 0, ""},
        {"302 kept (not followed) is below 400", Answered(302), 0, ""},
        {"399", Answered(399), 0, ""},
        {"400", Answered(400), 1, "Reason"},
        {"404", Answered(404), 1, "Reason"},
        {"500 without a reason", noReason, 1, "HTTP status 500"},
        {"local failure", local, 1, "Cannot open file x"},
        {"connect refused", refused, 1, "Connection refused (Error #10061)"},
        {"closed without an answer", silent, 1, "empty reply from server"},
        {"header-less document", headerless, 0, ""},
        {"short document", Answered(200, 1000, 10), 1, "document incomplete: 10 of 1000 bytes received"},
        {"document longer than declared", Answered(200, 10, 11), 0, ""},
        {"206 short", Answered(206, 100, 99), 1, "document incomplete: 99 of 100 bytes received"},
        {"204 carries no body", Answered(204, 100, 0), 0, ""},
        {"304 carries no body", Answered(304, 100, 0), 0, ""},
        {"HEAD carries no body", head, 0, ""},
    };
    for (const auto& c : cases) {
        const TVerdict v = JudgeOutcome(c.Outcome);
        EXPECT_EQ(v.ExitCode, c.ExitCode) << c.Name;
        EXPECT_EQ(v.Message, c.Message) << c.Name;
    }
}

TEST(ContentLengthOf, ReadsOnlyAPlainNumberOfThatField)
{
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"Content-Length: 1234", 1234},
        {"content-length:0", 0},
        {"CONTENT-LENGTH: \t 5368709120 ", 5368709120LL},
        {"Content-Length: ", std::nullopt},
        {"Content-Length: -1", std::nullopt},
        {"Content-Length: 12a", std::nullopt},
        {"Content-Length : 5", std::nullopt},
        {"Content-Lengths: 5", std::nullopt},
        {"X-Content-Length: 5", std::nullopt},
        {"Content-Type: text/html", std::nullopt},
        {"Content-Length: 9999999999999999999", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, value] : cases)
        EXPECT_EQ(ContentLengthOf(line), value) << line;
}

TEST(StateName, NamesEveryState)
{
    EXPECT_STREQ(StateName(HttpState::Ready), "Ready");
    EXPECT_STREQ(StateName(HttpState::ResolvingHost), "ResolvingHost");
    EXPECT_STREQ(StateName(HttpState::AwaitingBody), "AwaitingBody");
    EXPECT_STREQ(StateName(static_cast<HttpState>(99)), "?");
}

TEST(ProgressWanted, OnlyOnATerminalOfItsOwnAfterASecond)
{
    struct TCase {
        bool ErrTty, DocToTty;
        int64_t Elapsed;
        bool Wanted;
    };
    const std::vector<TCase> cases = {
        {true, false, 1000, true},
        {true, false, 60000, true},
        {true, false, 999, false},   // short transfers show nothing
        {true, false, 0, false},
        {false, false, 60000, false}, // a pipe or a file
        {true, true, 60000, false},   // the document itself goes to the terminal
        {false, true, 60000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgressWanted(c.ErrTty, c.DocToTty, c.Elapsed), c.Wanted)
            << c.ErrTty << " " << c.DocToTty << " " << c.Elapsed;
}

TEST(FormatBytes, PicksTheUnit)
{
    EXPECT_EQ(FormatBytes(0), "0 B");
    EXPECT_EQ(FormatBytes(1023), "1023 B");
    EXPECT_EQ(FormatBytes(1024), "1.0 KiB");
    EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
    EXPECT_EQ(FormatBytes(3 << 20), "3.0 MiB");
    EXPECT_EQ(FormatBytes(1LL << 30), "1.0 GiB");
    EXPECT_EQ(FormatBytes(5LL << 40), "5.0 TiB");
}

TEST(FormatProgress, FillsTheWidthExactly)
{
    const std::string half = FormatProgress(512 << 10, 1 << 20, 2000, 79);
    EXPECT_EQ(half.size(), 79u);
    EXPECT_EQ(half.substr(0, 6), " 50% [");
    EXPECT_NE(half.find("512.0 KiB of 1.0 MiB  256.0 KiB/s"), std::string::npos) << half;
    const auto open = half.find('['), close = half.find(']');
    const std::string bar = half.substr(open + 1, close - open - 1);
    EXPECT_EQ(std::count(bar.begin(), bar.end(), '#'), static_cast<long>(bar.size() / 2)) << half;

    const std::string done = FormatProgress(1 << 20, 1 << 20, 1000, 79);
    EXPECT_EQ(done.substr(0, 6), "100% [");
    EXPECT_EQ(done.find(' ', 6), done.find(']') + 1) << "a full bar has no gap: " << done;

    // More than declared never draws past the end.
    EXPECT_EQ(FormatProgress(3 << 20, 1 << 20, 1000, 79).substr(0, 6), "100% [");

    const std::string unknown = FormatProgress(2048, -1, 1000, 40);
    EXPECT_EQ(unknown.size(), 40u);
    EXPECT_EQ(unknown.substr(0, 20), "2.0 KiB  2.0 KiB/s  ");

    for (int width : {0, 20, 25, 200})
        EXPECT_EQ(FormatProgress(5, 10, 0, width).size(), static_cast<size_t>(std::max(width, 20))) << width;
}

std::string Drawn(std::FILE* f)
{
    std::fflush(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

TEST(ProgressBar, DrawsAfterTheDelayAtMostEveryRedrawAndEndsTheLine)
{
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    TProgressBar bar(f, true, false);
    bar.Begin(1000, 10000);
    bar.Update(100, 10500);
    EXPECT_EQ(Drawn(f), "");
    bar.Update(400, 11000);
    EXPECT_TRUE(bar.Shown());
    bar.Update(500, 11100);  // within the redraw interval
    bar.Update(600, 11200);
    bar.Finish(11300);
    const std::string text = Drawn(f);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 3) << text;
    EXPECT_NE(text.find(" 40% ["), std::string::npos) << text;
    EXPECT_NE(text.find(" 60% ["), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    std::fclose(f);
}

TEST(ProgressBar, StaysSilentForShortTransfersAndForPipes)
{
    for (bool errTty : {true, false}) {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        TProgressBar bar(f, errTty, false);
        bar.Begin(1000, 0);
        bar.Update(1000, errTty ? 900 : 90000);
        bar.Finish(errTty ? 950 : 90000);
        EXPECT_FALSE(bar.Shown());
        EXPECT_EQ(Drawn(f), "") << errTty;
        std::fclose(f);
    }
}

// -Z's one line: what is done of all, what is in flight, the bytes, and the
// failures only once there are some.
TEST(FormatTransfersLine, CountsTheTransfersInOneLineOfTheWidth)
{
    const std::string line = FormatTransfersLine(12, 100, 50, 0, 3 << 20, 60);
    EXPECT_EQ(line.size(), 60u);
    EXPECT_EQ(line.substr(0, 38), "12 of 100 done, 50 in flight, 3.0 MiB ") << line;
    const std::string failed = FormatTransfersLine(99, 100, 1, 2, 1000, 79);
    EXPECT_EQ(failed.rfind("99 of 100 done, 1 in flight, 1000 B, 2 failed ", 0), 0u) << failed;
    for (int width : {0, 20, 30, 200})
        EXPECT_EQ(FormatTransfersLine(10000, 10000, 10000, 10000, 1LL << 40, width).size(),
                  static_cast<size_t>(std::max(width, 20)))
            << width;
}

TEST(TransfersLine, DrawsAfterTheDelayAtMostEveryRedrawAndEndsTheLine)
{
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    TTransfersLine line(f, true, false);
    line.Begin(10000);
    line.Update(1, 10, 5, 0, 100, 10500);
    EXPECT_EQ(Drawn(f), "");
    line.Update(2, 10, 5, 0, 200, 11000);
    EXPECT_TRUE(line.Shown());
    line.Update(3, 10, 5, 1, 300, 11100); // within the redraw interval
    line.Update(4, 10, 5, 1, 400, 11300);
    line.Finish(11350);
    const std::string text = Drawn(f);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 3) << text;
    EXPECT_NE(text.find("\r2 of 10 done, 5 in flight, 200 B "), std::string::npos) << text;
    EXPECT_NE(text.find("\r4 of 10 done, 5 in flight, 400 B, 1 failed "), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    std::fclose(f);

    // Not on a pipe, nor when a document goes to the same terminal.
    for (const bool errTty : {false, true}) {
        std::FILE* g = std::tmpfile();
        ASSERT_NE(g, nullptr);
        TTransfersLine quiet(g, errTty, errTty);
        quiet.Begin(0);
        quiet.Update(1, 2, 1, 0, 10, 90000);
        quiet.Finish(90000);
        EXPECT_FALSE(quiet.Shown());
        EXPECT_EQ(Drawn(g), "") << errTty;
        std::fclose(g);
    }
}

} // namespace
