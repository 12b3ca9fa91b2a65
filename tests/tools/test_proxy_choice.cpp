// The choice of a URL's proxy (tools/ProxyChoice): the no-proxy list, the
// environment's variables and their order, -x and --noproxy over them, and
// the proxy's own text; the environment is a table of the test's own.
#include "GetOptions.h"
#include "ProxyChoice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace {

// Checks the proxy decision with tables of cases at four levels: matching a host against a
// no-proxy list, choosing a proxy for a URL, splitting a proxy's text, and reading the options
// that feed the choice. ChooseProxy takes its variables through a callable, so LookupIn and
// LookupIgnoringCase stand in for the process's environment and decide whether letter case counts
// in a variable's name. Both answer an unknown name with an empty string. Most checks are EXPECTs
// labelled with their row, so a failing row does not hide the later ones.
TEST(NoProxyList, MatchesNamesAddressesAndRanges)
{
    const struct {
        const char* Host;
        // Entries are separated by commas, blanks or both, and an empty entry matches nothing:
        // ",,," spares no host, while "a.test,,b.test," still finds b.test.
        const char* List;
        bool Match;
    } cases[] = {
        // A name matches itself and the names under it at a dot.
        {"px.test", "px.test", true},
        {"www.px.test", "px.test", true},
        {"a.b.px.test", "px.test", true},
        {"px.test", ".px.test", true},
        {"www.px.test", ".px.test", true},
        {"px.test", "x.test", false},
        {"xpx.test", "px.test", false},
        {"px.test", "www.px.test", false},
        {"px.test.other", "px.test", false},
        {"test", "px.test", false},
        // Letter case does not count, on either side; trailing dots neither.
        {"WWW.Px.Test", "px.TEST", true},
        {"px.test.", "px.test", true},
        {"px.test", "px.test.", true},
        // Several entries, blanks around them, empty ones and blank separators.
        {"b.test", "a.test,b.test", true},
        {"b.test", " a.test , b.test ", true},
        {"b.test", "a.test,,b.test,", true},
        {"b.test", ",,,", false},
        {"b.test", "a.test b.test", true},
        {"b.test", "a.test,\tb.test", true},
        {"c.test", "a.test, b.test", false},
        {"b.test", "", false},
        {"b.test", " ", false},
        {"b.test", ".", false},
        // "*" alone spares every host; inside a list it is one more name.
        {"b.test", "*", true},
        {"127.0.0.1", "*", true},
        {"[::1]", "*", true},
        {"b.test", "a.test,*", false},
        // No host is spared by default, localhost neither, and names are not looked up.
        {"localhost", "", false},
        {"localhost", "127.0.0.1", false},
        {"127.0.0.1", "localhost", false},
        // IPv4 addresses and ranges.
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "127.0.0.0/8", true},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"192.168.1.77", "192.168.1.64/26", true},
        {"192.168.1.128", "192.168.1.64/26", false},
        {"10.1.2.3", "10.1.2.3/32", true},
        {"10.1.2.3", "10.1.2.0/33", false},
        {"10.1.2.3", "10.1.2.0/x", false},
        // As curl 7.88 reads it, /0 is the address alone, not every address.
        {"127.0.0.1", "127.0.0.1/0", true},
        {"127.0.0.1", "10.0.0.0/0", false},
        {"[::1]", "::1/0", true},
        {"[::1]", "::/0", false},
        {"10.1.2.3", "a.test, 10.1.0.0/16", true},
        // An address host is not matched as a name: "0.1" is no tail of it.
        {"10.0.0.1", "0.0.1", false},
        {"10.0.0.1", ".0.0.1", false},
        // IPv6, with or without brackets on either side.
        {"[::1]", "::1", true},
        {"::1", "::1", true},
        {"[::1]", "[::1]", true},
        {"[::1]", "::2", false},
        {"[::1]", "::1/128", true},
        {"[::1]", "::/127", true},
        {"[::2]", "::/127", false},
        {"[::1]", "::1/129", false},
        {"[2001:db8::5]", "2001:db8::/32", true},
        {"[2001:db9::5]", "2001:db8::/32", false},
        {"[2001:DB8:0:0:0:0:0:5]", "2001:db8::5", true},
        {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1", true},
        {"[::ffff:127.0.0.1]", "::ffff:7f00:1", true},
        // The families do not mix.
        {"[::1]", "127.0.0.1", false},
        {"127.0.0.1", "::1", false},
        {"127.0.0.1", "::ffff:127.0.0.1", false},
    };
    // Host and list are quoted in the message because several rows differ only in blanks or have
    // an empty list.
    for (const auto& c : cases)
        EXPECT_EQ(NoProxyMatches(c.Host, c.List), c.Match) << "'" << c.Host << "' in '" << c.List << "'";
}

using TEnv = std::map<std::string, std::string>;

TEnvLookup LookupIn(const TEnv& env)
{
    // The table is captured by copy, so the callable stays valid after the caller's map is gone;
    // the callers pass temporaries and row members alike.
    return [env](const std::string& name) {
        const auto it = env.find(name);
        // A missing variable and one set to nothing look the same from here, so the choice has to
        // treat an empty value as unset; the row "empty http_proxy is unset" depends on that.
        return it == env.end() ? std::string() : it->second;
    };
}

// On Windows the system finds a variable whatever the letter case of the name
// asked for: the same table, looked up so.
TEnvLookup LookupIgnoringCase(const TEnv& env)
{
    // The map is sorted with letter case counting, so find() cannot serve and the entries are
    // walked. The first match in key order wins: a table holding both HTTP_PROXY and http_proxy
    // would answer with HTTP_PROXY, since capitals sort first.
    return [env](const std::string& name) {
        // The sizes are compared before std::equal runs, because it reads as many characters from
        // name as key has and would run past the end of a shorter name.
        for (const auto& [key, value] : env)
            if (key.size() == name.size()
                && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                       // tolower is undefined for negative values other than EOF, and a plain char
                       // may be negative, hence the casts.
                       return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                   }))
                return value;
        return std::string();
    };
}

TEST(ProxyChoice, TheEnvironmentsVariablesInCurlsOrder)
{
    // Both URLs share one host, so the same no_proxy entries serve the http and the https rows and
    // only the scheme changes which variables count.
    const std::string http = "http://origin.test/a", https = "https://origin.test/a";
    const struct {
        const char* Name;
        std::string Url;
        TEnv Env;
        // Filled by position: whether -x was given, its text, whether --noproxy was given, its
        // text. The flags tell "given but empty" from "not given": {true, "", false, ""} is -x ""
        // and turns the proxy off, while {} leaves the decision to the environment.
        TProxyCommandLine Cmd;
        const char* Proxy;  // "" : direct
        // Compared as a whole line, not as a part of one; nullptr leaves the row's notes
        // unchecked.
        const char* Note;   // a line of -v that must be there
    } cases[] = {
        {"nothing set", http, {}, {}, "", nullptr},
        {"http_proxy for http", http, {{"http_proxy", "hp:1"}}, {}, "hp:1", "Uses proxy env variable http_proxy == 'hp:1'"},
        {"HTTP_PROXY ignored", http, {{"HTTP_PROXY", "up:1"}}, {}, "",
         "HTTP_PROXY ignored: for http URLs only http_proxy, in lower case, is read"},
        {"HTTP_PROXY ignored, ALL_PROXY taken", http, {{"HTTP_PROXY", "up:1"}, {"ALL_PROXY", "ap:1"}}, {}, "ap:1",
         "Uses proxy env variable ALL_PROXY == 'ap:1'"},
        {"http_proxy not for https", https, {{"http_proxy", "hp:1"}}, {}, "", nullptr},
        {"https_proxy for https", https, {{"http_proxy", "hp:1"}, {"https_proxy", "sp:1"}}, {}, "sp:1",
         "Uses proxy env variable https_proxy == 'sp:1'"},
        {"https_proxy not for http", http, {{"https_proxy", "sp:1"}}, {}, "", nullptr},
        {"HTTPS_PROXY for https", https, {{"HTTPS_PROXY", "Sp:1"}}, {}, "Sp:1", "Uses proxy env variable HTTPS_PROXY == 'Sp:1'"},
        {"https_proxy over HTTPS_PROXY", https, {{"HTTPS_PROXY", "Sp:1"}, {"https_proxy", "sp:1"}}, {}, "sp:1", nullptr},
        {"https_proxy over all_proxy", https, {{"all_proxy", "ap:1"}, {"https_proxy", "sp:1"}}, {}, "sp:1", nullptr},
        {"all_proxy for http", http, {{"all_proxy", "ap:1"}}, {}, "ap:1", "Uses proxy env variable all_proxy == 'ap:1'"},
        {"all_proxy for https", https, {{"all_proxy", "ap:1"}}, {}, "ap:1", nullptr},
        {"all_proxy over ALL_PROXY", http, {{"ALL_PROXY", "AP:1"}, {"all_proxy", "ap:1"}}, {}, "ap:1", nullptr},
        {"ALL_PROXY alone", https, {{"ALL_PROXY", "AP:1"}}, {}, "AP:1", nullptr},
        {"empty http_proxy is unset", http, {{"http_proxy", ""}, {"all_proxy", "ap:1"}}, {}, "ap:1", nullptr},
        {"a URL without a scheme is http", "origin.test/a", {{"http_proxy", "hp:1"}}, {}, "hp:1", nullptr},
        {"scheme letter case", "HTTPS://origin.test/", {{"https_proxy", "sp:1"}}, {}, "sp:1", nullptr},
        // -x over the environment; -x "" means none at all.
        {"-x over http_proxy", http, {{"http_proxy", "hp:1"}}, {true, "xp:1", false, ""}, "xp:1", "Uses proxy 'xp:1' of --proxy"},
        {"-x \"\" over http_proxy", http, {{"http_proxy", "hp:1"}, {"all_proxy", "ap:1"}}, {true, "", false, ""}, "",
         "--proxy \"\": no proxy (the environment is not read)"},
        // no_proxy spares the host from the environment's proxy and -x's.
        {"no_proxy spares", http, {{"http_proxy", "hp:1"}, {"no_proxy", "origin.test"}}, {}, "",
         "Host 'origin.test' matches no_proxy 'origin.test': no proxy"},
        {"NO_PROXY spares", https, {{"https_proxy", "sp:1"}, {"NO_PROXY", ".test"}}, {}, "",
         "Host 'origin.test' matches NO_PROXY '.test': no proxy"},
        {"no_proxy over NO_PROXY", http, {{"http_proxy", "hp:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "origin.test"}},
         {}, "hp:1", "Uses proxy env variable no_proxy == 'other.test'"},
        {"no_proxy elsewhere", http, {{"http_proxy", "hp:1"}, {"no_proxy", "other.test"}}, {}, "hp:1", nullptr},
        {"no_proxy and -x", http, {{"no_proxy", "origin.test"}}, {true, "xp:1", false, ""}, "", nullptr},
        // --noproxy replaces no_proxy, even when empty.
        {"--noproxy spares", http, {{"http_proxy", "hp:1"}}, {false, "", true, "origin.test"}, "",
         "Host 'origin.test' matches --noproxy 'origin.test': no proxy"},
        {"--noproxy over no_proxy", http, {{"http_proxy", "hp:1"}, {"no_proxy", "origin.test"}},
         {false, "", true, "other.test"}, "hp:1", nullptr},
        {"--noproxy \"\" over no_proxy", http, {{"http_proxy", "hp:1"}, {"no_proxy", "*"}}, {false, "", true, ""}, "hp:1",
         nullptr},
        {"--noproxy * and -x", http, {}, {true, "xp:1", true, "*"}, "", nullptr},
    };
    for (const auto& c : cases) {
        const TProxyChoice got = ChooseProxy(c.Url, c.Cmd, LookupIn(c.Env));
        EXPECT_EQ(got.Error, "") << c.Name;
        EXPECT_EQ(got.Proxied, *c.Proxy != 0) << c.Name;
        // Checked for direct rows too, so a host that is spared must also leave the address empty.
        EXPECT_EQ(got.Address.HostPort, c.Proxy) << c.Name;
        if (c.Note) {
            bool seen = false;
            std::string all;
            // The expected note may stand anywhere among the others. The loop does not stop at a
            // match, because the failure message lists all the notes.
            for (const std::string& note : got.Notes) {
                seen = seen || note == c.Note;
                all += note + "\n";
            }
            EXPECT_TRUE(seen) << c.Name << ": " << all;
        }
    }
}

TEST(ProxyChoice, OnWindowsHttpProxyInCapitalsIsTheSameVariable)
{
    const TEnv env{{"HTTP_PROXY", "up:1"}};
    const TProxyChoice got = ChooseProxy("http://origin.test/", {}, LookupIgnoringCase(env));
    EXPECT_TRUE(got.Proxied);
    EXPECT_EQ(got.Address.HostPort, "up:1");
    // Fatal on purpose: back() on an empty vector is undefined.
    ASSERT_FALSE(got.Notes.empty());
    // The note carries the name that was asked for, http_proxy, not the spelling in the table. As
    // it must be the last one, no remark about an ignored HTTP_PROXY may follow it.
    EXPECT_EQ(got.Notes.back(), "Uses proxy env variable http_proxy == 'up:1'");
}

TEST(ProxyChoice, AProxyThisToolCannotTalkToFailsTheTransfer)
{
    for (const char* proxy : {"socks5://127.0.0.1:1080", "https://127.0.0.1:3129", "SOCKS4A://h:1", "ftp://h"}) {
        const TProxyChoice got = ChooseProxy("http://origin.test/", {}, LookupIn({{"http_proxy", proxy}}));
        EXPECT_FALSE(got.Proxied) << proxy;
        EXPECT_NE(got.Error.find("is not supported (only HTTP proxies"), std::string::npos) << proxy << ": " << got.Error;
        // The error has to quote the proxy as it was written, letter case included.
        EXPECT_NE(got.Error.find(proxy), std::string::npos) << got.Error;
    }
    // Spared by no_proxy, the proxy is not even looked at.
    const TProxyChoice spared
        = ChooseProxy("http://origin.test/", {}, LookupIn({{"http_proxy", "socks5://h:1"}, {"no_proxy", "*"}}));
    // The same kind of proxy gives an error above, so an empty one here shows that the no-proxy
    // list is consulted before the proxy's text is judged.
    EXPECT_EQ(spared.Error, "");
    EXPECT_FALSE(spared.Proxied);
}

TEST(ProxyAddress, SchemeCredentialsAndHost)
{
    const struct {
        const char* Text;
        // The port stays part of the text and none is filled in: "proxy" remains "proxy". A path
        // or slash after the host is dropped.
        const char* HostPort;
        bool HasUser;
        const char* User;
        // The first ':' ends the user, so "ann:se:cret" gives the password "se:cret". Escapes are
        // decoded once only: "p%3Aw%25d" becomes "p:w%d". A decoded byte is kept as it is, so
        // %C3%A9 yields the two bytes of one UTF-8 letter.
        const char* Password;
    } cases[] = {
        {"127.0.0.1:3128", "127.0.0.1:3128", false, "", ""},
        {"proxy", "proxy", false, "", ""},
        {"http://127.0.0.1:3128", "127.0.0.1:3128", false, "", ""},
        {"HTTP://127.0.0.1:3128/", "127.0.0.1:3128", false, "", ""},
        {"http://[::1]:3128/path", "[::1]:3128", false, "", ""},
        {"http://ann:secret@p:8080", "p:8080", true, "ann", "secret"},
        {"ann:secret@p:8080", "p:8080", true, "ann", "secret"},
        {"http://ann@p", "p", true, "ann", ""},
        {"http://ann:@p", "p", true, "ann", ""},
        {"http://ann:se:cret@p", "p", true, "ann", "se:cret"},
        // Percent escapes decoded; a '%' that starts none stays.
        {"http://a%40b:p%3Aw%25d@p:1", "p:1", true, "a@b", "p:w%d"},
        {"http://a%4:p%zz@p:1", "p:1", true, "a%4", "p%zz"},
        {"http://a%20b:%C3%A9@p:1", "p:1", true, "a b", "\xC3\xA9"},
        // The last '@' ends the credentials.
        {"http://a@b:c@p:1", "p:1", true, "a@b", "c"},
    };
    for (const auto& c : cases) {
        TProxyAddress a;
        // The parser returns its error as text, and an empty string means success.
        EXPECT_EQ(ParseProxyAddress(c.Text, a), "") << c.Text;
        EXPECT_EQ(a.HostPort, c.HostPort) << c.Text;
        EXPECT_EQ(a.HasUser, c.HasUser) << c.Text;
        EXPECT_EQ(a.User, c.User) << c.Text;
        EXPECT_EQ(a.Password, c.Password) << c.Text;
    }
    // The first three lack a host, with nothing else, only a port or only credentials around the
    // gap; the last two name schemes that are not supported.
    for (const char* bad : {"http://", "http://:3128", "ann:pw@", "socks5h://p:1", "https://p"}) {
        TProxyAddress a;
        EXPECT_NE(ParseProxyAddress(bad, a), "") << bad;
    }
}

TEST(ProxyOptions, DashXEmptyAndNoproxyParse)
{
    const struct {
        // The arguments come without the program's name, so the first element is already an option
        // or the URL.
        std::vector<std::string> Args;
        bool HasProxy;
        const char* Proxy;
        bool HasNoProxy;
        const char* NoProxy;
    } cases[] = {
        {{"http://h/"}, false, "", false, ""},
        {{"-x", "", "http://h/"}, true, "", false, ""},
        {{"--proxy=", "http://h/"}, true, "", false, ""},
        {{"-x", "http://a:b@p:1", "http://h/"}, true, "http://a:b@p:1", false, ""},
        {{"--noproxy", "a.test, 10.0.0.0/8", "http://h/"}, false, "", true, "a.test, 10.0.0.0/8"},
        {{"--noproxy=", "http://h/"}, false, "", true, ""},
        {{"--noproxy", "*", "-x", "p", "http://h/"}, true, "p", true, "*"},
    };
    for (const auto& c : cases) {
        const TParseResult r = ParseGetArguments(c.Args);
        // Fatal, since the options are only worth comparing after a successful parse; this also
        // ends the remaining rows.
        ASSERT_TRUE(r.Ok) << c.Args[0] << ": " << r.Error;
        // "-x" with an empty argument and "--proxy=" must both set the flag with an empty text, or
        // an explicit "no proxy" could not be told from no option at all.
        EXPECT_EQ(r.Options.HasProxy, c.HasProxy) << c.Args[0];
        EXPECT_EQ(r.Options.Proxy, c.Proxy) << c.Args[0];
        EXPECT_EQ(r.Options.HasNoProxy, c.HasNoProxy) << c.Args[0];
        EXPECT_EQ(r.Options.NoProxy, c.NoProxy) << c.Args[0];
    }
    EXPECT_FALSE(ParseGetArguments({"--noproxy"}).Ok);
    // An unsupported scheme given with -x already fails while the arguments are parsed, whereas
    // one from the environment only comes up in ChooseProxy.
    EXPECT_FALSE(ParseGetArguments({"-x", "https://p:1", "http://h/"}).Ok);
}

} // namespace
