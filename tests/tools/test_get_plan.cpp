// The parts of a run that decide where bytes go: the plan of the transfers
// (which URL goes to which file or to standard output) and the order in
// which the documents for standard output reach it, however their transfers
// end.
#include "GetOptions.h"
#include "TStdoutOrder.h"
#include "TTransferPlan.h"

#include "support/TTempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Checks, without any network, where each URL's bytes are to go and in what order they come out.
// Command lines pass through the real option parser, so the plan tests cover the parser's result
// as well; TTransferPlan::Make then turns it into a list of transfers, which is compared as short
// strings. The order tests play scripted writes and endings into a TStdoutOrder over a memory
// stream. They look at the stream after each step, since a document that comes out too early is as
// wrong as one that is missing.
TGetOptions Parsed(const std::vector<std::string>& arguments)
{
    TParseResult r = ParseGetArguments(arguments);
    EXPECT_TRUE(r.Ok) << r.Error;
    return r.Options;
}

// "URL>FILE" for a file, "URL>-" for standard output, "URL>!" for a refusal.
std::vector<std::string> Described(const TTransferPlan& plan)
{
    std::vector<std::string> out;
    for (const TPlannedTransfer& t : plan.Transfers) {
        // Standard output excludes both a refusal and a file name; the line below would otherwise
        // hide such a contradiction by showing only one of them.
        EXPECT_FALSE(t.ToStdout && (t.Refused || !t.FileName.empty())) << t.Url;
        out.push_back(t.Url + ">" + (t.Refused ? "!" : t.ToStdout ? "-" : t.FileName));
    }
    return out;
}

struct TPlanCase {
    const char* Name;
    std::vector<std::string> Arguments;
    std::vector<std::string> Plan;
};

TEST(TransferPlan, EachUrlGetsItsPlace)
{
    // Outputs and URLs are paired by position, whichever options they came from: with -o x -O and
    // the URLs a and b, a goes to x and b to its own last segment. URLs left over go to standard
    // output, unless --remote-name-all gives them a name. A URL without a usable name stays in the
    // plan as refused, so Make still succeeds.
    const std::vector<TPlanCase> cases = {
        {"one URL to standard output", {"http://h/a"}, {"http://h/a>-"}},
        {"-o for the first URL only", {"-o", "x", "http://h/a", "http://h/b"}, {"http://h/a>x", "http://h/b>-"}},
        {"-o - is standard output", {"-o", "-", "http://h/a"}, {"http://h/a>-"}},
        {"-O takes the last segment", {"-O", "http://h/d/f.txt?q=1"}, {"http://h/d/f.txt?q=1>f.txt"}},
        {"-O without a name is refused", {"-O", "http://h/"}, {"http://h/>!"}},
        {"--remote-name-all for the URLs without their own",
         {"--remote-name-all", "-o", "first", "http://h/a", "http://h/b/c"},
         {"http://h/a>first", "http://h/b/c>c"}},
        {"--output-dir before relative names", {"--output-dir", "out", "-o", "x", "-O", "http://h/a", "http://h/b"},
         {"http://h/a>out/x", "http://h/b>out/b"}},
        {"--output-dir leaves absolute names and standard output", {"--output-dir", "out/", "-o", "/tmp/x", "-o", "-",
          "-O", "http://h/a", "http://h/b", "http://h/c"},
         {"http://h/a>/tmp/x", "http://h/b>-", "http://h/c>out/c"}},
    };
    for (const TPlanCase& c : cases) {
        TGetOptions options = Parsed(c.Arguments);
        TTransferPlan plan;
        // The second argument is the descriptor read for an input file named "-". No case here
        // names one, so -1 will do.
        ASSERT_TRUE(plan.Make(options, -1)) << c.Name << ": " << plan.Failure;
        EXPECT_EQ(Described(plan), c.Plan) << c.Name;
        // Make takes the URLs out of the options, so the same options cannot be planned twice.
        EXPECT_TRUE(options.Urls.empty()) << c.Name;
    }
}

TEST(TransferPlan, InputFilesFollowTheCommandLine)
{
    TTempDir dir;
    const std::string list = dir.Path() + "/list.txt";
    // Four lines, but two URLs: the comment and the empty line are skipped, and the blanks around
    // the last one are cut off.
    WriteTestFile(list, "# comment\nhttp://h/from-file\n\n  http://h/indented  \n");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The carriage return of a CRLF line must not become part of the URL.
    const std::string piped = "http://h/piped\r\n";
    ASSERT_EQ(write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
    // Closing the write end lets Make find the end of the list; with it open, the read would wait
    // for more. The text is short enough to fit into the pipe before anyone reads it.
    close(fds[1]);

    TGetOptions options = Parsed({"-o", "x", "http://h/arg", "--input-file", list, "--input-file", "-"});
    TTransferPlan plan;
    ASSERT_TRUE(plan.Make(options, fds[0])) << plan.Failure;
    close(fds[0]);
    // Command line first, then the input files in the order given. The single -o belongs to the
    // first URL of them all.
    EXPECT_EQ(Described(plan), (std::vector<std::string>{"http://h/arg>x", "http://h/from-file>-",
                                                         "http://h/indented>-", "http://h/piped>-"}));
}

TEST(TransferPlan, RefusesARunWithNothingToDoOrTooManyOutputs)
{
    TTempDir dir;
    const std::string empty = dir.Path() + "/empty.txt";
    WriteTestFile(empty, "# nothing here\n");
    const std::string one = dir.Path() + "/one.txt";
    WriteTestFile(one, "http://h/listed\n");
    // The URLs from input files count too: the third case has one argument and one listed URL, so
    // 3 outputs stand against 2.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--input-file", empty}, "no URL given: the input file holds none"},
        {{"-o", "a", "-o", "b", "--input-file", one}, "2 outputs (-o, -O) for 1 URL"},
        {{"-o", "a", "-o", "b", "-O", "http://h/a", "--input-file", one}, "3 outputs (-o, -O) for 2 URLs"},
        {{"--input-file", dir.File("missing.txt")},
         "Cannot open file " + dir.File("missing.txt") + ": No such file or directory"},
    };
    for (const auto& [arguments, failure] : cases) {
        TGetOptions options = Parsed(arguments);
        TTransferPlan plan;
        EXPECT_FALSE(plan.Make(options, -1)) << failure;
        EXPECT_EQ(plan.Failure, failure);
        // A failed Make leaves no half-made plan that a caller could run by mistake.
        EXPECT_TRUE(plan.Transfers.empty()) << failure;
    }
}

// One step of transfers writing standard output: Write (index, text) or,
// with an empty text, the transfer's end.
struct TStep {
    size_t Index;
    std::string Text;
};

struct TOrderCase {
    const char* Name;
    std::vector<size_t> Order; // the transfers that write standard output, in URL order
    std::vector<TStep> Steps;
    std::string Output;        // what reaches standard output in the end
};

TEST(StdoutOrder, DocumentsFollowTheUrlsWhicheverEndsFirst)
{
    // In the interleaved case a and A go straight out, while b, c and C are held. The end of 1
    // moves nothing, because 0 is still open. The end of 0 then releases b, and, as 1 has already
    // ended, c and C after it, which gives aAbcC.
    const std::vector<TOrderCase> cases = {
        {"in order", {0, 1}, {{0, "a"}, {0, ""}, {1, "b"}, {1, ""}}, "ab"},
        {"the second ends first", {0, 1}, {{1, "b1"}, {1, "b2"}, {1, ""}, {0, "a"}, {0, ""}}, "ab1b2"},
        {"interleaved", {0, 1, 2}, {{2, "c"}, {0, "a"}, {1, "b"}, {0, "A"}, {2, "C"}, {1, ""}, {0, ""}, {2, ""}},
         "aAbcC"},
        {"the last ends first, the middle one next", {0, 1, 2},
         {{2, "c"}, {2, ""}, {1, "b"}, {1, ""}, {0, "a"}, {0, ""}}, "abc"},
        {"a held one writes through once its turn came", {0, 1},
         {{1, "b"}, {0, "a"}, {0, ""}, {1, "B"}, {1, ""}}, "abB"},
        {"gaps in the indices (files in between)", {1, 4, 7},
         {{7, "7"}, {4, "4"}, {7, ""}, {1, "1"}, {1, ""}, {4, ""}}, "147"},
        {"a transfer without output", {0, 1, 2}, {{2, "c"}, {1, ""}, {0, "a"}, {0, ""}, {2, ""}}, "ac"},
        {"bytes of a transfer not in the order go nowhere", {0}, {{3, "x"}, {0, "a"}, {0, ""}}, "a"},
    };
    for (const TOrderCase& c : cases) {
        TMemoryStream out;
        TStdoutOrder order(out);
        // The order of these calls is the order of the output, and an index that was never added
        // has no place in it.
        for (size_t i : c.Order)
            order.Add(i);
        // What is out at any time is the start of the whole in URL order.
        for (const TStep& s : c.Steps) {
            if (s.Text.empty())
                order.Finish(s.Index);
            else
                order.Write(s.Index, s.Text.data(), static_cast<int64_t>(s.Text.size()));
            const std::string sofar(out.Memory(), static_cast<size_t>(out.Size()));
            // Catches bytes that come out too early or twice; the comparison after the loop
            // catches bytes that never came out.
            EXPECT_EQ(c.Output.substr(0, sofar.size()), sofar) << c.Name;
        }
        EXPECT_EQ(std::string(out.Memory(), static_cast<size_t>(out.Size())), c.Output) << c.Name;
    }
}

// Follows the results as well as the bytes: Write tells whether its bytes went straight out, and
// Finish whether it released bytes held for later transfers.
TEST(StdoutOrder, OnlyTheFirstUnfinishedWritesThrough)
{
    TMemoryStream out;
    TStdoutOrder order(out);
    for (size_t i : {0, 1, 2})
        order.Add(i);
    EXPECT_TRUE(order.IsTurn(0));
    EXPECT_TRUE(order.Write(0, "a", 1));
    EXPECT_FALSE(order.Write(2, "c", 1));
    EXPECT_FALSE(order.Finish(2));       // not its turn: nothing moves
    EXPECT_TRUE(order.IsTurn(0));
    EXPECT_FALSE(order.Finish(0));       // 1 holds nothing
    EXPECT_TRUE(order.IsTurn(1));
    // The turn passes over 2 as well, since it ended earlier, so nobody has the turn any more.
    EXPECT_TRUE(order.Finish(1));        // 2's held byte goes out, and 2 has ended too
    EXPECT_FALSE(order.IsTurn(2));
    // The a of 0 and the c of 2; 1 ended without writing.
    EXPECT_EQ(out.Size(), 2);
}

} // namespace
