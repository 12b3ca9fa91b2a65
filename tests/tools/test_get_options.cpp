// tavelk-get's command line: what each option sets, what makes a usage error,
// and how the program reports one (exit status 2 and the usage text).
#include "GetOptions.h"
#include "GetRunner.h"
#include "TTavelkGet.h"
#include "TavelkVersion.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <tuple>
#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

// Used on the refusal messages of RemoteFileName, which are printed to a terminal and so must not
// carry a control byte over from the URL. Empty text holds none and gives false.
bool HoldsControl(const std::string& text)
{
    // The cast matters where char is signed: the byte 0xC3 would be -61 there, hence below 32, and
    // UTF-8 text would count as control characters. 127 (DEL) lies above the range and needs its
    // own test.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

// Turns the options into a tuple of copies, so that two TGetOptions can be compared with == and
// printed by a failed check. Both sides of a comparison go through here, so the order of the
// members is free, but a member left out of the list is not compared: add each new option to it.
auto Fields(const TGetOptions& o)
{
    return std::make_tuple(o.Urls, o.Proxy, o.Outputs, o.RemoteNameAll, o.OutputDir, o.InputFiles, o.Parallel,
                           o.ParallelMax, o.Version, o.Head, o.Post, o.DataFile, o.ContentType, o.HasUser, o.User,
                           o.Password, o.Include, o.Verbose, o.Timeout, o.CaCerts, o.Repeat, o.Help, o.HasAgent, o.Agent,
                           o.Referer, o.Cookie, o.RangeBegin, o.RangeEnd, o.ModifiedSince, o.HasProxyUser, o.ProxyUser,
                           o.ProxyPassword, o.NoCache, o.Silent, o.ShowError, o.MaxRedirs, o.Headers, o.KeepAlive);
}

// One accepted command line. Args holds the arguments without the program's name, and Expect
// changes just the members that the line should set, so a case stays silent about everything it
// expects to keep its default.
struct TOptionCase {
    std::vector<std::string> Args;
    std::function<void(TGetOptions&)> Expect; // applied to the defaults, with Urls {"http://h/"}
};

class OptionTable : public ::testing::TestWithParam<TOptionCase> {};

// Builds the expected options from the defaults plus the case's own changes, then compares them
// with the parsed ones member by member. An option that sets its own member rightly but disturbs
// another one fails too.
TEST_P(OptionTable, SetsWhatItNames)
{
    const TOptionCase& c = GetParam();
    TGetOptions expected;
    expected.Urls = {"http://h/"};
    // Runs after Urls has been filled, so that a case can clear the list (-h, -V, --input-file) or
    // replace it (several URLs, or "-v" after "--").
    c.Expect(expected);
    const TParseResult r = ParseGetArguments(c.Args);
    // Stops the case here with the parser's reason, since comparing the options of a refused
    // command line would only add noise to the failure.
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(Fields(r.Options), Fields(expected));
}

// Values may be glued to a short option: "-xp:2" gives the proxy "p:2", and in "-ivo f" the last
// letter of the bundle takes the next argument. User values split at the first colon, so
// "ann:se:cret" is user "ann" with password "se:cret". Ranges split at the first dash:
// "0-1,5-7,9-" gives begin "0" and end "1,5-7,9-", while "-r-500" leaves the begin empty. Parsing
// ends at --help or --version, so "--nonsense" after them does no harm and no URL is needed. The
// dates are compared exactly as doubles, without tolerance.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionTable,
    ::testing::Values(
        TOptionCase{{"http://h/"}, [](TGetOptions&) {}},
        TOptionCase{{"-x", "proxy:3128", "http://h/"}, [](TGetOptions& o) { o.Proxy = "proxy:3128"; }},
        TOptionCase{{"--proxy", "p", "http://h/"}, [](TGetOptions& o) { o.Proxy = "p"; }},
        TOptionCase{{"--proxy=p:1", "http://h/"}, [](TGetOptions& o) { o.Proxy = "p:1"; }},
        TOptionCase{{"-xp:2", "http://h/"}, [](TGetOptions& o) { o.Proxy = "p:2"; }},
        TOptionCase{{"-o", "out.bin", "http://h/"}, [](TGetOptions& o) { o.Outputs = {{false, "out.bin"}}; }},
        TOptionCase{{"http://h/", "--output", "-"}, [](TGetOptions& o) { o.Outputs = {{false, "-"}}; }},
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
        TOptionCase{{"-ivo", "f", "http://h/"}, [](TGetOptions& o) { o.Include = true; o.Verbose = true; o.Outputs = {{false, "f"}}; }},
        TOptionCase{{"--timeout", "0", "http://h/"}, [](TGetOptions& o) { o.Timeout = 0; }},
        TOptionCase{{"--timeout=2147483", "http://h/"}, [](TGetOptions& o) { o.Timeout = 2147483; }},
        TOptionCase{{"--repeat", "1000", "http://h/"}, [](TGetOptions& o) { o.Repeat = 1000; }},
        TOptionCase{{"--cacert", "ca.pem", "http://h/"}, [](TGetOptions& o) { o.CaCerts = {"ca.pem"}; }},
        TOptionCase{{"--cacert=a.pem", "--cacert", "b.pem", "-x", "p", "http://h/"},
                    [](TGetOptions& o) { o.CaCerts = {"a.pem", "b.pem"}; o.Proxy = "p"; }},
        TOptionCase{{"-A", "probe/1.0 (test)", "http://h/"}, [](TGetOptions& o) { o.HasAgent = true; o.Agent = "probe/1.0 (test)"; }},
        // An empty agent is a choice (no User-Agent line), not the default.
        TOptionCase{{"--user-agent=", "http://h/"}, [](TGetOptions& o) { o.HasAgent = true; }},
        TOptionCase{{"-e", "http://from/page", "http://h/"}, [](TGetOptions& o) { o.Referer = "http://from/page"; }},
        TOptionCase{{"--referer=x", "http://h/"}, [](TGetOptions& o) { o.Referer = "x"; }},
        TOptionCase{{"-b", "a=1; b=2", "http://h/"}, [](TGetOptions& o) { o.Cookie = "a=1; b=2"; }},
        TOptionCase{{"--cookie", "id=", "http://h/"}, [](TGetOptions& o) { o.Cookie = "id="; }},
        TOptionCase{{"-r", "0-99", "http://h/"}, [](TGetOptions& o) { o.RangeBegin = "0"; o.RangeEnd = "99"; }},
        TOptionCase{{"--range=500-", "http://h/"}, [](TGetOptions& o) { o.RangeBegin = "500"; }},
        TOptionCase{{"-r-500", "http://h/"}, [](TGetOptions& o) { o.RangeEnd = "500"; }},
        TOptionCase{{"-r", "0-1,5-7,9-", "http://h/"}, [](TGetOptions& o) { o.RangeBegin = "0"; o.RangeEnd = "1,5-7,9-"; }},
        TOptionCase{{"-r", "7-7", "http://h/"}, [](TGetOptions& o) { o.RangeBegin = "7"; o.RangeEnd = "7"; }},
        // 6 Nov 1994 is day 34644 of the TDateTime count; 08:49:37 is 31777 s into it.
        TOptionCase{{"-z", "Sun, 06 Nov 1994 08:49:37 GMT", "http://h/"},
                    [](TGetOptions& o) { o.ModifiedSince = (34644.0 * 86400 + 31777) / 86400; }},
        TOptionCase{{"--time-cond=1994-11-06", "http://h/"}, [](TGetOptions& o) { o.ModifiedSince = 34644.0; }},
        TOptionCase{{"-U", "pa:ss:word", "-x", "p", "http://h/"},
                    [](TGetOptions& o) { o.HasProxyUser = true; o.ProxyUser = "pa"; o.ProxyPassword = "ss:word"; o.Proxy = "p"; }},
        TOptionCase{{"--proxy-user=pat", "http://h/"}, [](TGetOptions& o) { o.HasProxyUser = true; o.ProxyUser = "pat"; }},
        TOptionCase{{"--no-cache", "http://h/"}, [](TGetOptions& o) { o.NoCache = true; }},
        // -H in order, by either name; a file's name is kept for the plan to read.
        TOptionCase{{"-H", "Accept: a/b", "--header", "X-E;", "--header=User-Agent:", "-H@h.txt", "-HX:y", "http://h/"},
                    [](TGetOptions& o) { o.Headers = {"Accept: a/b", "X-E;", "User-Agent:", "@h.txt", "X:y"}; }},
        TOptionCase{{"-s", "http://h/"}, [](TGetOptions& o) { o.Silent = true; }},
        TOptionCase{{"-sS", "http://h/"}, [](TGetOptions& o) { o.Silent = true; o.ShowError = true; }},
        TOptionCase{{"--silent", "--show-error", "http://h/"}, [](TGetOptions& o) { o.Silent = true; o.ShowError = true; }},
        TOptionCase{{"--max-redirs", "0", "http://h/"}, [](TGetOptions& o) { o.MaxRedirs = 0; }},
        TOptionCase{{"--max-redirs=2147483647", "http://h/"}, [](TGetOptions& o) { o.MaxRedirs = 2147483647; }},
        TOptionCase{{"-svA", "x", "http://h/"}, [](TGetOptions& o) { o.Silent = true; o.Verbose = true; o.HasAgent = true; o.Agent = "x"; }},
        // Bytes above 127 are no control characters: UTF-8 passes.
        TOptionCase{{"-A", "m\xc3\xa4h", "http://h/"}, [](TGetOptions& o) { o.HasAgent = true; o.Agent = "m\xc3\xa4h"; }},
        TOptionCase{{"--", "http://h/"}, [](TGetOptions&) {}},
        // A URL that looks like an option after "--".
        TOptionCase{{"--", "-v"}, [](TGetOptions& o) { o.Urls = {"-v"}; }},
        TOptionCase{{"-h"}, [](TGetOptions& o) { o.Urls.clear(); o.Help = true; }},
        TOptionCase{{"-v", "--help", "--nonsense"}, [](TGetOptions& o) { o.Urls.clear(); o.Verbose = true; o.Help = true; }},
        TOptionCase{{"-V"}, [](TGetOptions& o) { o.Urls.clear(); o.Version = true; }},
        TOptionCase{{"--version", "--nonsense"}, [](TGetOptions& o) { o.Urls.clear(); o.Version = true; }},
        // Several URLs; -o and -O pair with them in order, wherever they stand.
        TOptionCase{{"http://h/", "http://h/2", "-o", "a", "-O", "http://h/3"},
                    [](TGetOptions& o) { o.Urls = {"http://h/", "http://h/2", "http://h/3"}; o.Outputs = {{false, "a"}, {true, {}}}; }},
        TOptionCase{{"-O", "--remote-name", "-o-", "http://h/", "http://h/", "http://h/"},
                    [](TGetOptions& o) { o.Urls = {"http://h/", "http://h/", "http://h/"}; o.Outputs = {{true, {}}, {true, {}}, {false, "-"}}; }},
        TOptionCase{{"--remote-name-all", "--output-dir", "d/e", "http://h/"}, [](TGetOptions& o) { o.RemoteNameAll = true; o.OutputDir = "d/e"; }},
        // URLs from files only; the outputs are counted once they are read.
        TOptionCase{{"--input-file", "list", "--input-file=-", "-o", "x", "-o", "y"},
                    [](TGetOptions& o) { o.Urls.clear(); o.InputFiles = {"list", "-"}; o.Outputs = {{false, "x"}, {false, "y"}}; }},
        TOptionCase{{"-Z", "http://h/"}, [](TGetOptions& o) { o.Parallel = true; }},
        TOptionCase{{"-Zs", "--parallel-max", "10000", "http://h/"}, [](TGetOptions& o) { o.Parallel = true; o.Silent = true; o.ParallelMax = 10000; }},
        TOptionCase{{"--parallel", "--parallel-max=1", "http://h/"}, [](TGetOptions& o) { o.Parallel = true; o.ParallelMax = 1; }},
        // HTTP/1.1 over kept connections unless -0 says otherwise; the last
        // of the two options wins, as in curl.
        TOptionCase{{"-0", "http://h/"}, [](TGetOptions& o) { o.KeepAlive = false; }},
        TOptionCase{{"--http1.0", "http://h/"}, [](TGetOptions& o) { o.KeepAlive = false; }},
        TOptionCase{{"--http1.1", "http://h/"}, [](TGetOptions&) {}},
        TOptionCase{{"-0", "--http1.1", "http://h/"}, [](TGetOptions&) {}},
        TOptionCase{{"--http1.1", "-0", "http://h/"}, [](TGetOptions& o) { o.KeepAlive = false; }},
        TOptionCase{{"-Z0v", "http://h/"}, [](TGetOptions& o) { o.Parallel = true; o.KeepAlive = false; o.Verbose = true; }}));

// One refused command line with the whole text of its reason. The text has neither the program's
// name in front nor the usage text behind it; the ProgramUsage tests look at those.
struct TErrorCase {
    std::vector<std::string> Args;
    std::string Error;
};

class UsageErrors : public ::testing::TestWithParam<TErrorCase> {};

// Compares the reason in full and not by a part of it, so rewording a message in the parser means
// changing its rows in the table below.
TEST_P(UsageErrors, AreRefusedWithAReason)
{
    const TParseResult r = ParseGetArguments(GetParam().Args);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Error, GetParam().Error);
}

// A missing value is reported under the name as typed ('-o'), a bad one under the long name, even
// for "-b". In the bundle "-vY" just the unknown letter is named. An argument that follows an
// option needing a value is taken as that value even when it starts with a dash, so "--timeout -1"
// is a bad number and not an unknown option "-1". "--timeout=" has a value, the empty one, and
// differs from a missing value. More outputs than URLs are refused, while fewer are fine:
// OptionTable has two outputs for three URLs.
INSTANTIATE_TEST_SUITE_P(
    Errors, UsageErrors,
    ::testing::Values(
        TErrorCase{{}, "no URL given"},
        TErrorCase{{"-v"}, "no URL given"},
        TErrorCase{{""}, "empty URL"},
        TErrorCase{{"http://a/", ""}, "empty URL"},
        TErrorCase{{"--bogus", "http://h/"}, "unknown option '--bogus'"},
        TErrorCase{{"-Y", "http://h/"}, "unknown option '-Y'"},
        TErrorCase{{"-vY", "http://h/"}, "unknown option '-Y'"},
        TErrorCase{{"-o", "a", "-O", "http://h/"}, "2 outputs (-o, -O) for 1 URL"},
        TErrorCase{{"-O", "-O", "-O", "http://h/", "http://h/"}, "3 outputs (-o, -O) for 2 URLs"},
        TErrorCase{{"--output-dir=", "http://h/"}, "empty output directory name"},
        TErrorCase{{"--input-file", ""}, "empty input file name"},
        TErrorCase{{"--input-file", "-", "-d", "-"}, "--input-file - and --data-file - cannot both read standard input"},
        TErrorCase{{"--remote-name=x", "http://h/"}, "option '--remote-name' takes no value"},
        TErrorCase{{"--parallel-max", "0", "http://h/"}, "bad --parallel-max '0': a whole number from 1 to 10000 is expected"},
        TErrorCase{{"--parallel-max", "10001", "http://h/"}, "bad --parallel-max '10001': a whole number from 1 to 10000 is expected"},
        TErrorCase{{"--parallel-max", "-5", "http://h/"}, "bad --parallel-max '-5': a whole number from 1 to 10000 is expected"},
        TErrorCase{{"-Z", "--parallel-max"}, "option '--parallel-max' needs a value"},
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
        TErrorCase{{"-x", "socks5://p:1080", "http://h/"},
                   "proxy 'socks5://p:1080': the scheme socks5:// is not supported (only HTTP proxies: HOST[:PORT] or http://HOST[:PORT])"},
        TErrorCase{{"-o", "", "http://h/"}, "empty output file name"},
        TErrorCase{{"-d", "", "http://h/"}, "empty data file name"},
        TErrorCase{{"-u", ":pw", "http://h/"}, "the user name is empty"},
        TErrorCase{{"--cacert", "", "http://h/"}, "empty CA certificate file name"},
        TErrorCase{{"http://h/", "--cacert"}, "option '--cacert' needs a value"},
        TErrorCase{{"-I", "-d", "f", "http://h/"}, "-I and -d cannot be combined"},
        TErrorCase{{"-U", ":pw", "http://h/"}, "the user name is empty"},
        TErrorCase{{"http://h/", "-A"}, "option '-A' needs a value"},
        TErrorCase{{"-b", "cookies.txt", "http://h/"}, "bad --cookie 'cookies.txt': NAME=VALUE is expected (cookie files are not read)"},
        TErrorCase{{"-b", "=v", "http://h/"}, "bad --cookie '=v': NAME=VALUE is expected (cookie files are not read)"},
        TErrorCase{{"-r", "", "http://h/"}, "bad --range '': FIRST-LAST, FIRST- or -SUFFIX (bytes) is expected"},
        TErrorCase{{"-r", "-", "http://h/"}, "bad --range '-': FIRST-LAST, FIRST- or -SUFFIX (bytes) is expected"},
        TErrorCase{{"-r", "100", "http://h/"}, "bad --range '100': FIRST-LAST, FIRST- or -SUFFIX (bytes) is expected"},
        TErrorCase{{"-r", "9-3", "http://h/"}, "bad --range '9-3': FIRST-LAST, FIRST- or -SUFFIX (bytes) is expected"},
        TErrorCase{{"-r", "0-1,", "http://h/"}, "bad --range '0-1,': FIRST-LAST, FIRST- or -SUFFIX (bytes) is expected"},
        TErrorCase{{"-r", "a-b", "http://h/"}, "bad --range 'a-b': FIRST-LAST, FIRST- or -SUFFIX (bytes) is expected"},
        TErrorCase{{"-r", " 0-1", "http://h/"}, "bad --range ' 0-1': FIRST-LAST, FIRST- or -SUFFIX (bytes) is expected"},
        TErrorCase{{"-z", "yesterday", "http://h/"},
                   "bad --time-cond 'yesterday': not a date; give one such as \"Sun, 06 Nov 1994 08:49:37 GMT\" or 1994-11-06"},
        TErrorCase{{"-z", "-1994-11-06", "http://h/"},
                   "bad --time-cond '-1994-11-06': a date after '-' asks for If-Unmodified-Since, which is not sent; give the date alone"},
        TErrorCase{{"--max-redirs", "-1", "http://h/"},
                   "bad --max-redirs '-1': a whole number of relocations is expected (0: follow none)"},
        TErrorCase{{"--max-redirs", "2147483648", "http://h/"},
                   "bad --max-redirs '2147483648': a whole number of relocations is expected (0: follow none)"},
        TErrorCase{{"--max-redirs=", "http://h/"}, "bad --max-redirs '': a whole number of relocations is expected (0: follow none)"},
        TErrorCase{{"--no-cache=1", "http://h/"}, "option '--no-cache' takes no value"},
        TErrorCase{{"http://h/", "-H"}, "option '-H' needs a value"},
        TErrorCase{{"-H", "", "http://h/"}, "bad --header '': the line is neither \"Name: value\", \"Name:\" nor \"Name;\""},
        TErrorCase{{"-H", "X-A", "http://h/"}, "bad --header 'X-A': the line is neither \"Name: value\", \"Name:\" nor \"Name;\""},
        TErrorCase{{"-H", "X-A; v", "http://h/"}, "bad --header 'X-A; v': the line is neither \"Name: value\", \"Name:\" nor \"Name;\""},
        TErrorCase{{"-H", "X A: v", "http://h/"},
                   "bad --header 'X A: v': the line has a name with a character a name may not hold (a blank, a colon, a quote...)"},
        TErrorCase{{"-H", "X-A : v", "http://h/"},
                   "bad --header 'X-A : v': the line has a name with a character a name may not hold (a blank, a colon, a quote...)"},
        TErrorCase{{"-H", ":v", "http://h/"}, "bad --header ':v': the line has no name"},
        TErrorCase{{"-H", "@", "http://h/"}, "bad --header '@': the file name is empty"},
        TErrorCase{{"-H", "@-", "http://h/"},
                   "bad --header '@-': header lines are not read from standard input; give a file"},
        TErrorCase{{"--http1.0=yes", "http://h/"}, "option '--http1.0' takes no value"},
        TErrorCase{{"--http1.1=", "http://h/"}, "option '--http1.1' takes no value"},
        TErrorCase{{"--http2", "http://h/"}, "unknown option '--http2'"},
        TErrorCase{{"-1", "http://h/"}, "unknown option '-1'"}));

// Every value that goes into the request refuses control characters, by
// either name of its option, before its own rules look at it.
TEST(UsageErrors, ControlCharactersInARequestValueAreRefused)
{
    // Pairs of short and long name. The empty short name of content-type marks an option that has
    // no short form, and the loop below then leaves out the glued spelling.
    const std::vector<std::pair<std::string, std::string>> options = {
        {"-x", "proxy"}, {"-U", "proxy-user"}, {"", "content-type"}, {"-u", "user"},      {"-A", "user-agent"},
        {"-e", "referer"}, {"-b", "cookie"},   {"-r", "range"},       {"-z", "time-cond"},  {"-H", "header"},
    };
    // Each value comes with the hex digits of the first control byte in it: "a=b\r\n..." must be
    // reported as 0D, not 0A. The value with a NUL is built with its length, 4, because a plain
    // literal would end at the NUL and become the harmless "a=".
    const std::vector<std::pair<std::string, std::string>> values = {
        {"a=b\r\nX-Injected: 1", "0D"}, {"0-1\n", "0A"}, {std::string("a=\0b", 4), "00"}, {"a=\tb", "09"}, {"a=b\x7f", "7F"},
        {"\x1b[31m=red", "1B"},
    };
    // Tries each value with each option: 10 options by 6 values in three spellings, two for
    // content-type, make 174 command lines. Several of the values also break the option's own
    // syntax, such as "a=b..." for a range, which shows that the control character is looked for
    // first.
    for (const auto& [shortName, longName] : options) {
        for (const auto& [value, hex] : values) {
            // The message gives the long name for the short spelling as well, and the byte as two
            // upper-case hex digits. It does not repeat the value, so the control character itself
            // never reaches the terminal.
            const std::string expected = "the value of --" + longName + " holds a control character (byte 0x" + hex +
                                         "), which would break the request";
            // The value as an argument of its own, and joined to the long name with "=".
            std::vector<std::vector<std::string>> forms = {{"--" + longName, value}, {"--" + longName + "=" + value}};
            if (!shortName.empty())
                forms.push_back({shortName + value});
            // A copy of the spelling, since the URL is appended to it.
            for (auto args : forms) {
                // With a URL in place, the value is the one thing wrong with the command line, so
                // "no URL given" cannot be the reason for the refusal.
                args.push_back("http://h/");
                const TParseResult r = ParseGetArguments(args);
                EXPECT_FALSE(r.Ok) << args[0];
                EXPECT_EQ(r.Error, expected) << args[0];
            }
        }
    }
    // File names are no part of the request: any byte a file system allows.
    const TParseResult r = ParseGetArguments({"-o", "out\tfile", "--cacert", "ca\n.pem", "http://h/"});
    // The tab in the output name and the line feed in the certificate file's name both pass, so
    // the check must stay tied to the options listed above and not be applied to all values.
    EXPECT_TRUE(r.Ok) << r.Error;
}

// An --input-file's text: one URL a line, whatever the line ends.
TEST(UrlList, TakesOneUrlALineAndSkipsBlankAndCommentLines)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"http://a/", {"http://a/"}},
        {"http://a/\nhttp://b/\n", {"http://a/", "http://b/"}},
        {"http://a/\r\nhttp://b/\r\n", {"http://a/", "http://b/"}},
        {"\n\r\n \t\n# comment\n  # indented comment\r\nhttp://a/#frag\n", {"http://a/#frag"}},
        {"  http://a/x y  \r\n", {"http://a/x y"}},
        {"http://a/\rhttp://b/", {"http://a/\rhttp://b/"}}, // a lone CR ends no line: the component refuses it
        {"http://last/no-newline", {"http://last/no-newline"}},
    };
    for (const auto& [text, urls] : cases)
        EXPECT_EQ(UrlsOfListText(text), urls) << text;
}

// One URL with the file name expected under each of the two rule sets. Where the Windows column is
// empty and the other is not, the name is fine elsewhere but Windows would read something else
// into it.
struct TRemoteNameCase {
    std::string Url;
    std::string Posix;     // the name; empty: refused
    std::string Windows;
};

// -O takes the last path segment as written; what cannot name one plain file
// in the current folder is refused, on Windows more than elsewhere.
TEST(HeaderFile, TakesOneLineALineAsWrittenAndSkipsEmptyLines)
{
    // Only one CR is taken off before the LF: "A: 1\r\r\n" keeps the other and gives "A: 1\r".
    // Unlike UrlsOfListText, the lines are not trimmed, so " A: 1 " keeps both blanks. The lines
    // are not judged either: "B;" and "C:" come back as they are.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"\n\r\n\n", {}},
        {"A: 1", {"A: 1"}},
        {"A: 1\r\nB;\nC:\r\n", {"A: 1", "B;", "C:"}},
        // Blanks stay for the line's own rules; a lone CR is no line end.
        {" A: 1 \n\nB: x\ry\n", {" A: 1 ", "B: x\ry"}},
        {"A: 1\r\r\n", {"A: 1\r"}},
    };
    // PrintToString writes the CR and LF of the text as escapes, so a failed case can be told from
    // its neighbours, which differ in little else.
    for (const auto& [text, lines] : cases)
        EXPECT_EQ(HeaderLinesOfText(text), lines) << testing::PrintToString(text);
}

TEST(RemoteName, IsTheLastPathSegmentAsWrittenOrARefusal)
{
    // The query and the fragment are cut off before the last slash is sought:
    // "page.html?q=1/2#top" gives "page.html", not "2". A path that ends in a slash, or none at
    // all, leaves no name. A backslash is refused under both rule sets. The Windows rules also
    // refuse a colon, wildcards, a trailing blank or dot, and the device names in any case and
    // with any extension ("nul.txt", "Lpt9.log"); a longer word such as "console" or "com10" is no
    // device.
    const std::vector<TRemoteNameCase> cases = {
        {"http://h/a/b/page.html", "page.html", "page.html"},
        {"http://h/page.html?q=1/2#top", "page.html", "page.html"},
        {"http://h/dir/file.tar.gz#part", "file.tar.gz", "file.tar.gz"},
        {"http://h/a%20b%2Fc", "a%20b%2Fc", "a%20b%2Fc"},          // not decoded
        {"http://user:pw@h:8080/x/data.bin", "data.bin", "data.bin"},
        {"https://[::1]:443/v6.txt", "v6.txt", "v6.txt"},
        {"http://h/...", "...", ""},                               // Windows drops trailing dots
        {"http://h/", "", ""},
        {"http://h", "", ""},
        {"http://h?x=1", "", ""},
        {"http://h/dir/", "", ""},
        {"http://h/dir/?x=a/b", "", ""},
        {"http://h/a/.", "", ""},
        {"http://h/a/..", "", ""},
        {"http://h/a\\..\\..\\evil.exe", "", ""},
        {"http://h/a\\b", "", ""},
        {std::string("http://h/a\0b", 11), "", ""},
        {"http://h/a\x01", "", ""},
        {"http://h/a\x7f", "", ""},
        {"http://h/c:evil", "c:evil", ""},
        {"http://h/file.txt:stream", "file.txt:stream", ""},
        {"http://h/a*b", "a*b", ""},
        {"http://h/a<b>", "a<b>", ""},
        {"http://h/a|b", "a|b", ""},
        {"http://h/a\"b", "a\"b", ""},
        {"http://h/name ", "name ", ""},
        {"http://h/CON", "CON", ""},
        {"http://h/nul.txt", "nul.txt", ""},
        {"http://h/com1", "com1", ""},
        {"http://h/Lpt9.log", "Lpt9.log", ""},
        {"http://h/console", "console", "console"},
        {"http://h/com10", "com10", "com10"},
    };
    for (const auto& c : cases) {
        // The rule set is an argument and not a matter of the platform, so both columns are
        // checked wherever the tests run.
        for (const bool windows : {false, true}) {
            // Not empty at the start, so that the checks below show RemoteFileName writing the
            // error both ways: a reason on a refusal, and an empty string on success.
            std::string error = "stale";
            const std::string name = RemoteFileName(c.Url, windows, error);
            const std::string& want = windows ? c.Windows : c.Posix;
            EXPECT_EQ(name, want) << c.Url << (windows ? " (Windows)" : "");
            // An empty name is the sign of a refusal, and the reason must then begin with the
            // option and tell the user the way out, which is naming the file with -o.
            if (want.empty()) {
                EXPECT_EQ(error.rfind("-O: ", 0), 0u) << c.Url << ": " << error;
                EXPECT_NE(error.find("(give this URL a name with -o)"), std::string::npos) << error;
                // Some of the refused URLs hold the bytes 0x00, 0x01 or 0x7F, which must not get
                // into the message unescaped.
                EXPECT_FALSE(HoldsControl(error)) << c.Url;
            } else {
                EXPECT_EQ(error, "") << c.Url;
            }
        }
    }
}

TEST(OutputDir, HoldsRelativeNamesOnly)
{
    // Without a directory the name stays as it is. A slash is put between the two only if the
    // directory does not end in one, so "out" and "out/" give the same path.
    EXPECT_EQ(InOutputDir("", "a.txt"), "a.txt");
    EXPECT_EQ(InOutputDir("out", "a.txt"), "out/a.txt");
    EXPECT_EQ(InOutputDir("out/", "a.txt"), "out/a.txt");
    EXPECT_EQ(InOutputDir("out", "sub/a.txt"), "out/sub/a.txt");
    // An absolute name already says where it goes, and "-" in the next check stands for standard
    // output; a directory in front would turn that into a file called "-".
    EXPECT_EQ(InOutputDir("out", "/abs/a.txt"), "/abs/a.txt");
    EXPECT_EQ(InOutputDir("out", "-"), "-");
}

TEST(UrlForMessage, HidesThePasswordOnly)
{
    EXPECT_EQ(UrlForMessage("http://h/a"), "http://h/a");
    EXPECT_EQ(UrlForMessage("http://ann:s3cret@h:81/a@b"), "http://ann:***@h:81/a@b");
    EXPECT_EQ(UrlForMessage("http://ann@h/"), "http://ann@h/");
    EXPECT_EQ(UrlForMessage("http://h/a:b@c"), "http://h/a:b@c");
    // The password is hidden without a scheme too. A URL that is mistyped or left short still
    // lands in messages, and it must not give the password away there.
    EXPECT_EQ(UrlForMessage("ann:pw@h/x"), "ann:***@h/x");
}

TEST(DescriptorLimit, BoundsTheTransfersInFlight)
{
    // The arguments are the transfers wanted, the descriptor limit and the descriptors each
    // transfer takes. 64 descriptors are held back and the rest is divided: (1024 - 64) / 2 = 480
    // and (20000 - 64) / 2 = 9968. The number wanted is never exceeded, so 50 stays 50.
    EXPECT_EQ(TransfersWithinDescriptors(50, 1024, 1), 50);
    EXPECT_EQ(TransfersWithinDescriptors(10000, 1024, 1), 960);
    EXPECT_EQ(TransfersWithinDescriptors(10000, 1024, 2), 480);
    EXPECT_EQ(TransfersWithinDescriptors(10000, 20000, 2), 9968);
    // Transfers that take no descriptor are not bounded by the limit; the zero must not be used as
    // a divisor.
    EXPECT_EQ(TransfersWithinDescriptors(10000, 2048, 0), 10000);
    // The limit of 10 is below the 64 held back, yet the result is 1 and not zero or negative, so
    // that the program can still make progress.
    EXPECT_EQ(TransfersWithinDescriptors(5, 10, 2), 1);
    // Raised to the hard limit, and at least the soft one it was.
    const int room = RaiseDescriptorLimit();
    // The call above changes the limit of the whole test process, and it stays raised for the
    // tests that run after this one.
    EXPECT_GE(room, 64);
#ifndef _WIN32
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Reads the limit back from the system instead of relying on the returned number: the soft
    // limit must have reached the hard one, which is as far as a process without privileges can
    // raise it.
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
#endif
}

TEST(ParseSeconds, TakesWholeSecondsOnly)
{
    // Leading zeros are allowed and do not mean octal: "007" is 7. 2147483 is the largest value
    // taken; the --timeout rows above show 2147484 refused.
    const std::vector<std::pair<std::string, int>> good = {{"0", 0}, {"30", 30}, {"007", 7}, {"2147483", 2147483}};
    for (const auto& [text, value] : good) {
        // A value that no text can give, as a sign is refused. It shows here that the result is
        // written, and below that a refusal leaves it alone.
        int seconds = -5;
        EXPECT_TRUE(ParseSeconds(text, seconds)) << text;
        EXPECT_EQ(seconds, value) << text;
    }
    // Signs, blanks, exponents and hex are refused, "-0" included, although a library conversion
    // such as strtol would accept several of them. "99999999" is made of digits only and fails for
    // its size.
    for (const std::string text : {"", " 1", "1 ", "+1", "-0", "1e3", "99999999", "0x10"}) {
        int seconds = -5;
        EXPECT_FALSE(ParseSeconds(text, seconds)) << text;
        // The caller's number must survive a refusal, so a default set beforehand is still there.
        EXPECT_EQ(seconds, -5) << text;
    }
}

// The option lines of the usage text, as "-x, --proxy HOST[:PORT]" or
// "--timeout SECONDS", in their order.
std::vector<std::string> UsageOptionLines(const std::string& text)
{
    // Group 1 is the short name, or four blanks stand in its place; group 2 is the long name and
    // group 3 the value's name. The value must follow after one blank, and two blanks or the end
    // of the line must come next. This keeps the description out: in "  -v, --verbose  text" the
    // second blank stops "text" from being taken as a value. A usage line laid out otherwise is
    // not found and makes the comparison with the manual fail.
    static const std::regex line(R"(^  (?:(-[A-Za-z0-9]), |    )(--[a-z][a-z0-9.-]*)(?: ([^ ]+))?(?:  |$))");
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line))
            found.push_back((m[1].matched ? m[1].str() + ", " : "") + m[2].str() + (m[3].matched ? " " + m[3].str() : ""));
    }
    return found;
}

// The same of the manual page: the line after each ".TP" of its OPTIONS
// section, with the font changes and the escaped dashes made plain.
std::vector<std::string> ManualOptionLines(const std::string& page)
{
    std::vector<std::string> found;
    std::istringstream in(page);
    bool inOptions = false, afterTP = false;
    for (std::string l; std::getline(in, l);) {
        // Each section heading switches the collecting on or off, so the ".TP" entries of other
        // sections are left out. The heading must read exactly ".SH OPTIONS".
        if (l.rfind(".SH", 0) == 0) {
            inOptions = l == ".SH OPTIONS";
            continue;
        }
        // Looks at the flag left by the line before, so this has to come ahead of the assignment
        // at the end of the loop; the other way round, ".TP" itself would be collected.
        if (inOptions && afterTP) {
            // Takes out the font changes, then turns each "\-" into a dash: "\fB\-x\fR,
            // \fB\-\-proxy\fR \fIHOST\fR" becomes "-x, --proxy HOST".
            l = std::regex_replace(l, std::regex(R"(\\f[BIRP])"), "");
            l = std::regex_replace(l, std::regex(R"(\\-)"), "-");
            found.push_back(l);
        }
        afterTP = inOptions && l == ".TP";
    }
    return found;
}

std::string ReadFile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    // A file that cannot be opened gives an empty string and no error. For the manual page this
    // shows as an empty option list that does not match the usage text.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the parser knows, the usage text shows and the manual describes are
// one list: an option added to one and not the others fails here.
TEST(UsageText, TheParserTheUsageTextAndTheManualNameTheSameOptions)
{
    const std::vector<std::string> usage = UsageOptionLines(GetUsageText());
    const std::vector<std::string> manual = ManualOptionLines(ReadFile(TAVELK_MAN_PAGE));
    // Compares names, value names and order, so "--timeout SECONDS" in one text and "--timeout N"
    // in the other is a failure.
    EXPECT_EQ(usage, manual);

    std::vector<std::string> known;
    for (const TOptionName& n : GetOptionNames()) {
        // A hidden option works in the parser but must be in neither text. The manual is searched
        // for the name with escaped dashes, since that is how the page's source spells it.
        if (n.Hidden) {
            EXPECT_EQ(GetUsageText().find("--" + n.Long), std::string::npos) << n.Long;
            EXPECT_EQ(ReadFile(TAVELK_MAN_PAGE).find("\\-\\-" + n.Long), std::string::npos) << n.Long;
            continue;
        }
        // The parser knows whether an option takes a value but not what the texts call it, so both
        // sides are brought to the word VALUE: "-x, --proxy VALUE".
        known.push_back((n.Short ? std::string("-") + n.Short + ", " : "") + "--" + n.Long + (n.TakesValue ? " VALUE" : ""));
    }
    // The same names in the same order, each with a value where the parser takes one.
    std::vector<std::string> shown;
    for (const std::string& line : usage) {
        // The search starts at the "--", because the first blank of "-x, --proxy HOST[:PORT]" is
        // the one after the comma. With no blank after the long name the option takes no value,
        // and npos makes substr keep the whole line.
        const auto blank = line.find(' ', line.find("--"));
        shown.push_back(line.substr(0, blank) + (blank == std::string::npos ? "" : " VALUE"));
    }
    EXPECT_EQ(shown, known);
    // Stricter than the check for hidden options: the bare word is sought, so --repeat may not be
    // mentioned in a description either.
    EXPECT_EQ(GetUsageText().find("repeat"), std::string::npos);
}

TEST(UsageText, TheManualPageFormatsWithoutWarnings)
{
    // groff is an outside program that a machine may lack, so its absence skips the test instead
    // of failing it.
    if (TChildProcess::FindProgram("groff").empty())
        GTEST_SKIP() << "groff is not installed";
    // -ww turns on all warnings and -z drops the formatted page. groff can warn and still exit
    // with 0, which is why its standard error must be empty as well.
    const TRunResult r = TChildProcess::Run({"groff", "-man", "-ww", "-z", TAVELK_MAN_PAGE}, 30000);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "");
}

// The program itself: a usage error exits with 2, the reason and the usage
// text on standard error, and nothing on standard output, before any request.
TEST(ProgramUsage, UsageErrorsExitWithTwoAndTheUsageText)
{
    // One case for each way to fail: no URL, an unknown option, a bad value, a missing value and
    // more outputs than URLs. The URLs point at the local machine, so even a wrongly started
    // request would not leave it.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", "http://127.0.0.1:9/"},
        {"--timeout", "soon", "http://127.0.0.1:9/"},
        {"-o"},
        {"-o", "a", "-o", "b", "http://127.0.0.1:9/a"},
    };
    for (const auto& args : cases) {
        const TRunResult r = RunGet(args, {}, 10000);
        // The first argument labels the case in a failure message; the empty command line has none
        // to take.
        const std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(r.ExitCode, 2) << shown;
        // rfind with position 0 can match at the start only, so this asks whether the text begins
        // with the program's name.
        EXPECT_EQ(r.Err.rfind("tavelk-get: ", 0), 0u) << shown << ": " << r.Err;
        EXPECT_NE(r.Err.find(GetUsageText()), std::string::npos) << shown;
        EXPECT_EQ(r.Out, "") << shown;
    }
}

// As curl shows it: the name and version first, then the TLS library that
// carries https with its version, from the library loaded, the protocols,
// and the decoders --compressed has in this build.
TEST(ProgramUsage, VersionNamesTheProgramTheTlsLibraryAndTheDecoders)
{
    // Built with the same macros as the program's own list and in the same order, so the test fits
    // a build with or without the optional decoders. A new decoder needs its name here too.
    std::string features = "libz";
#ifdef TAVELK_HAVE_BROTLI
    features += " brotli";
#endif
#ifdef TAVELK_HAVE_ZSTD
    features += " zstd";
#endif
    for (const char* flag : {"-V", "--version"}) {
        const TRunResult r = RunGet({flag}, {}, 10000);
        EXPECT_EQ(r.ExitCode, 0) << flag;
        EXPECT_EQ(r.Err, "") << flag;
        const std::regex line(
            R"(^tavelk-get (\d+\.\d+\.\d+) \(Linux\) OpenSSL/(\d+\.\d+\.\d+)\nProtocols: http https\nFeatures: (.*)\n$)");
        std::smatch m;
        // Stops on a mismatch, because the groups read below would be empty. The groups point into
        // r.Out, so r must outlive m.
        ASSERT_TRUE(std::regex_match(r.Out, m, line)) << r.Out;
        EXPECT_EQ(m[1].str(), TAVELK_VERSION);
        // Asks the OpenSSL library loaded into the test, not the headers it was built with, so the
        // program is expected to load the same one.
        EXPECT_EQ(m[2].str(), OpenSSL_version(OPENSSL_VERSION_STRING));
        EXPECT_EQ(m[3].str(), features);
    }
}

TEST(ProgramUsage, HelpGoesToStandardOutputWithZero)
{
    // Help that was asked for is a success: the text that a usage error puts on standard error
    // goes to standard output here, with nothing before or after it, so it can be piped to a
    // pager.
    for (const char* flag : {"-h", "--help"}) {
        const TRunResult r = RunGet({flag}, {}, 10000);
        EXPECT_EQ(r.ExitCode, 0) << flag;
        EXPECT_EQ(r.Out, GetUsageText()) << flag;
        EXPECT_EQ(r.Err, "") << flag;
    }
}

} // namespace
