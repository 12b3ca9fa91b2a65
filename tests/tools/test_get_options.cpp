// tavelk-get's command line: what each option sets, what makes a usage error,
// and how the program reports one (exit status 2 and the usage text).
#include "GetOptions.h"
#include "GetRunner.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

namespace {

auto Fields(const TGetOptions& o)
{
    return std::make_tuple(o.Url, o.Proxy, o.OutputFile, o.Head, o.Post, o.DataFile, o.ContentType, o.HasUser, o.User,
                           o.Password, o.Include, o.Verbose, o.Timeout, o.CaCerts, o.Repeat, o.Help);
}

struct TOptionCase {
    std::vector<std::string> Args;
    std::function<void(TGetOptions&)> Expect; // applied to the defaults, with Url "http://h/"
};

class OptionTable : public ::testing::TestWithParam<TOptionCase> {};

TEST_P(OptionTable, SetsWhatItNames)
{
    const TOptionCase& c = GetParam();
    TGetOptions expected;
    expected.Url = "http://h/";
    c.Expect(expected);
    const TParseResult r = ParseGetArguments(c.Args);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(Fields(r.Options), Fields(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionTable,
    ::testing::Values(
        TOptionCase{{"http://h/"}, [](TGetOptions&) {}},
        TOptionCase{{"-x", "proxy:3128", "http://h/"}, [](TGetOptions& o) { o.Proxy = "proxy:3128"; }},
        TOptionCase{{"--proxy", "p", "http://h/"}, [](TGetOptions& o) { o.Proxy = "p"; }},
        TOptionCase{{"--proxy=p:1", "http://h/"}, [](TGetOptions& o) { o.Proxy = "p:1"; }},
        TOptionCase{{"-xp:2", "http://h/"}, [](TGetOptions& o) { o.Proxy = "p:2"; }},
        TOptionCase{{"-o", "out.bin", "http://h/"}, [](TGetOptions& o) { o.OutputFile = "out.bin"; }},
        TOptionCase{{"http://h/", "--output", "-"}, [](TGetOptions& o) { o.OutputFile = "-"; }},
        TOptionCase{{"-I", "http://h/"}, [](TGetOptions& o) { o.Head = true; }},
        TOptionCase{{"--head", "http://h/"}, [](TGetOptions& o) { o.Head = true; }},
        TOptionCase{{"-d", "body.txt", "http://h/"}, [](TGetOptions& o) { o.Post = true; o.DataFile = "body.txt"; }},
        TOptionCase{{"--data-file", "-", "http://h/"}, [](TGetOptions& o) { o.Post = true; o.DataFile = "-"; }},
        TOptionCase{{"-d", "f", "--content-type", "text/plain", "http://h/"},
                    [](TGetOptions& o) { o.Post = true; o.DataFile = "f"; o.ContentType = "text/plain"; }},
        TOptionCase{{"-u", "ann:se:cret", "http://h/"},
                    [](TGetOptions& o) { o.HasUser = true; o.User = "ann"; o.Password = "se:cret"; }},
        TOptionCase{{"--user=ann", "http://h/"}, [](TGetOptions& o) { o.HasUser = true; o.User = "ann"; }},
        TOptionCase{{"--user", "ann:", "http://h/"}, [](TGetOptions& o) { o.HasUser = true; o.User = "ann"; }},
        TOptionCase{{"-i", "http://h/"}, [](TGetOptions& o) { o.Include = true; }},
        TOptionCase{{"--include", "http://h/"}, [](TGetOptions& o) { o.Include = true; }},
        TOptionCase{{"-v", "http://h/"}, [](TGetOptions& o) { o.Verbose = true; }},
        TOptionCase{{"--verbose", "http://h/"}, [](TGetOptions& o) { o.Verbose = true; }},
        TOptionCase{{"-iv", "http://h/"}, [](TGetOptions& o) { o.Include = true; o.Verbose = true; }},
        TOptionCase{{"-ivo", "f", "http://h/"}, [](TGetOptions& o) { o.Include = true; o.Verbose = true; o.OutputFile = "f"; }},
        TOptionCase{{"--timeout", "0", "http://h/"}, [](TGetOptions& o) { o.Timeout = 0; }},
        TOptionCase{{"--timeout=2147483", "http://h/"}, [](TGetOptions& o) { o.Timeout = 2147483; }},
        TOptionCase{{"--repeat", "1000", "http://h/"}, [](TGetOptions& o) { o.Repeat = 1000; }},
        TOptionCase{{"--cacert", "ca.pem", "http://h/"}, [](TGetOptions& o) { o.CaCerts = {"ca.pem"}; }},
        TOptionCase{{"--cacert=a.pem", "--cacert", "b.pem", "-x", "p", "http://h/"},
                    [](TGetOptions& o) { o.CaCerts = {"a.pem", "b.pem"}; o.Proxy = "p"; }},
        TOptionCase{{"--", "http://h/"}, [](TGetOptions&) {}},
        // A URL that looks like an option after "--".
        TOptionCase{{"--", "-v"}, [](TGetOptions& o) { o.Url = "-v"; }},
        TOptionCase{{"-h"}, [](TGetOptions& o) { o.Url.clear(); o.Help = true; }},
        TOptionCase{{"-v", "--help", "--nonsense"}, [](TGetOptions& o) { o.Url.clear(); o.Verbose = true; o.Help = true; }}));

struct TErrorCase {
    std::vector<std::string> Args;
    std::string Error;
};

class UsageErrors : public ::testing::TestWithParam<TErrorCase> {};

TEST_P(UsageErrors, AreRefusedWithAReason)
{
    const TParseResult r = ParseGetArguments(GetParam().Args);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Error, GetParam().Error);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, UsageErrors,
    ::testing::Values(
        TErrorCase{{}, "no URL given"},
        TErrorCase{{"-v"}, "no URL given"},
        TErrorCase{{""}, "empty URL"},
        TErrorCase{{"http://a/", "http://b/"}, "one URL only, got 'http://a/' and 'http://b/'"},
        TErrorCase{{"--bogus", "http://h/"}, "unknown option '--bogus'"},
        TErrorCase{{"-z", "http://h/"}, "unknown option '-z'"},
        TErrorCase{{"-vz", "http://h/"}, "unknown option '-z'"},
        TErrorCase{{"http://h/", "-o"}, "option '-o' needs a value"},
        TErrorCase{{"http://h/", "--proxy"}, "option '--proxy' needs a value"},
        TErrorCase{{"--verbose=yes", "http://h/"}, "option '--verbose' takes no value"},
        TErrorCase{{"--timeout", "x", "http://h/"}, "bad --timeout 'x': a whole number of seconds is expected"},
        TErrorCase{{"--timeout", "-1", "http://h/"}, "bad --timeout '-1': a whole number of seconds is expected"},
        TErrorCase{{"--timeout", "1.5", "http://h/"}, "bad --timeout '1.5': a whole number of seconds is expected"},
        TErrorCase{{"--timeout", "10s", "http://h/"}, "bad --timeout '10s': a whole number of seconds is expected"},
        TErrorCase{{"--timeout=", "http://h/"}, "bad --timeout '': a whole number of seconds is expected"},
        TErrorCase{{"--timeout", "2147484", "http://h/"}, "bad --timeout '2147484': a whole number of seconds is expected"},
        TErrorCase{{"--repeat", "0", "http://h/"}, "bad --repeat '0'"},
        TErrorCase{{"-x", "", "http://h/"}, "empty proxy"},
        TErrorCase{{"-o", "", "http://h/"}, "empty output file name"},
        TErrorCase{{"-d", "", "http://h/"}, "empty data file name"},
        TErrorCase{{"-u", ":pw", "http://h/"}, "the user name is empty"},
        TErrorCase{{"--cacert", "", "http://h/"}, "empty CA certificate file name"},
        TErrorCase{{"http://h/", "--cacert"}, "option '--cacert' needs a value"},
        TErrorCase{{"-I", "-d", "f", "http://h/"}, "-I and -d cannot be combined"}));

TEST(ParseSeconds, TakesWholeSecondsOnly)
{
    const std::vector<std::pair<std::string, int>> good = {{"0", 0}, {"30", 30}, {"007", 7}, {"2147483", 2147483}};
    for (const auto& [text, value] : good) {
        int seconds = -5;
        EXPECT_TRUE(ParseSeconds(text, seconds)) << text;
        EXPECT_EQ(seconds, value) << text;
    }
    for (const std::string text : {"", " 1", "1 ", "+1", "-0", "1e3", "99999999", "0x10"}) {
        int seconds = -5;
        EXPECT_FALSE(ParseSeconds(text, seconds)) << text;
        EXPECT_EQ(seconds, -5) << text;
    }
}

TEST(UsageText, NamesEveryOptionButTheHiddenOne)
{
    const std::string& text = GetUsageText();
    for (const char* name : {"-x, --proxy HOST[:PORT]", "-o, --output FILE", "-I, --head", "-d, --data-file FILE",
                             "--content-type TYPE", "-u, --user USER:PASSWORD", "-i, --include", "-v, --verbose",
                             "--timeout SECONDS", "--cacert FILE", "-h, --help"})
        EXPECT_NE(text.find(name), std::string::npos) << name;
    EXPECT_EQ(text.find("repeat"), std::string::npos);
}

// The program itself: a usage error exits with 2, the reason and the usage
// text on standard error, and nothing on standard output, before any request.
TEST(ProgramUsage, UsageErrorsExitWithTwoAndTheUsageText)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", "http://127.0.0.1:9/"},
        {"--timeout", "soon", "http://127.0.0.1:9/"},
        {"-o"},
        {"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"},
    };
    for (const auto& args : cases) {
        const TRunResult r = RunGet(args, {}, 10000);
        const std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(r.ExitCode, 2) << shown;
        EXPECT_EQ(r.Err.rfind("tavelk-get: ", 0), 0u) << shown << ": " << r.Err;
        EXPECT_NE(r.Err.find(GetUsageText()), std::string::npos) << shown;
        EXPECT_EQ(r.Out, "") << shown;
    }
}

TEST(ProgramUsage, HelpGoesToStandardOutputWithZero)
{
    for (const char* flag : {"-h", "--help"}) {
        const TRunResult r = RunGet({flag}, {}, 10000);
        EXPECT_EQ(r.ExitCode, 0) << flag;
        EXPECT_EQ(r.Out, GetUsageText()) << flag;
        EXPECT_EQ(r.Err, "") << flag;
    }
}

} // namespace
