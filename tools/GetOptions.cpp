// Parsing of tavelk-get's command line, table-driven: one row per option.
#include "GetOptions.h"

#include "DateText.h"
#include "HttpHelpers.h"
#include "HttpRequestHeader.h"
#include "ProxyChoice.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace {

using TSetter = std::function<bool(TGetOptions&, const std::string& value, std::string& error)>;

// One row drives everything the parser knows about an option: FindShort and FindLong look it up,
// ParseGetArguments reads TakesValue to decide whether to consume a value, and SetOption runs the
// checks and then Set. A new option needs a row here and no new branch in the parser.
struct TOptionRow {
    char Short;            // 0: long form only
    const char* Long;
    bool TakesValue;
    // The value ends up in the request (a header line, the proxy's name): a
    // control byte in it could end a line early and smuggle in another, so
    // such a value is a usage error before anything is sent.
    bool GoesOnTheWire;
    bool Hidden;           // not in the usage text
    // Called through SetOption, so a value that goes on the wire has been checked by then. It
    // returns false with the reason in error. An option without a value gets an empty string. It
    // runs once per occurrence, so a plain field keeps the last value while a vector field
    // collects them all.
    TSetter Set;
};

// The pointer to member names which bool to set, so one function serves the plain flag rows. It
// returns true so that a row's lambda can return the call directly; giving a flag twice changes
// nothing.
bool SetFlag(bool TGetOptions::*flag, TGetOptions& o)
{
    o.*flag = true;
    return true;
}

// USER:PASSWORD, split at the first colon; the user may not be empty.
bool SetCredentials(const std::string& v, bool& has, std::string& user, std::string& password, std::string& e)
{
    const auto colon = v.find(':');
    // Without a colon, find gives npos and substr takes the whole text as the user, with an empty
    // password. "ann:a:b" gives user "ann" and password "a:b", since only the first colon splits.
    user = v.substr(0, colon);
    password = colon == std::string::npos ? std::string() : v.substr(colon + 1);
    if (user.empty()) {
        e = "the user name is empty";
        return false;
    }
    // Set only after the user name has passed. The flag tells credentials that were given, even
    // with an empty password, from none at all.
    has = true;
    return true;
}

// True for an empty string as well. ValidRangeSet relies on that for the open side of a range,
// while ParseWholeNumber has to test for empty text itself. The explicit '0' to '9' comparison
// does not depend on the locale and takes negative chars without trouble.
bool AllDigits(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A byte range set as a Range field carries it: FIRST-LAST, FIRST- or
// -SUFFIX, several joined by commas.
bool ValidRangeSet(const std::string& v)
{
    size_t pos = 0;
    while (true) {
        const size_t comma = v.find(',', pos);
        // An empty piece, as in "0-9," or "0-9,,20-29", has no dash and so fails the test below.
        const std::string one = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const size_t dash = one.find('-');
        if (dash == std::string::npos)
            return false;
        // The split is at the first dash, so a second one stays in last: "1-2-3" gives "1" and
        // "2-3", and AllDigits refuses the latter.
        const std::string first = one.substr(0, dash), last = one.substr(dash + 1);
        // At least one side must be present. The limit of 18 digits keeps std::stoll below from
        // throwing, because any 18-digit number fits a long long.
        if ((first.empty() && last.empty()) || !AllDigits(first) || !AllDigits(last) || first.size() > 18 || last.size() > 18)
            return false;
        // Order matters only when both sides are given: "500-499" is refused, "500-500" is one
        // byte, and "500-" or "-500" has nothing to compare.
        if (!first.empty() && !last.empty() && std::stoll(last) < std::stoll(first))
            return false;
        if (comma == std::string::npos)
            return true;
        pos = comma + 1;
    }
}

// The order of the rows is also the order GetOptionNames reports, so a new row belongs at its
// place in the usage text.
const std::vector<TOptionRow>& OptionTable()
{
    // Built on the first call and never changed afterwards, so the row pointers that FindShort and
    // FindLong hand out stay valid as long as the program runs.
    static const std::vector<TOptionRow> table = {
        {'x', "proxy", true, true, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             // "" is curl's way to say no proxy, whatever the environment holds.
             TProxyAddress address;
             // The assignment inside the condition is intended: ParseProxyAddress returns the
             // reason of a failure, or an empty string when the address is good. An empty value
             // skips the parse. The parsed address is dropped, as only the verdict is needed here;
             // the text itself is stored.
             if (!v.empty() && !(e = ParseProxyAddress(v, address)).empty())
                 return false;
             o.HasProxy = true;
             o.Proxy = v;
             return true;
         }},
        {0, "noproxy", true, false, false, [](TGetOptions& o, const std::string& v, std::string&) {
             // The flag keeps an empty list given on the command line apart from no --noproxy at
             // all, which the text alone could not show.
             o.HasNoProxy = true;
             o.NoProxy = v;
             return true;
         }},
        {'U', "proxy-user", true, true, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             return SetCredentials(v, o.HasProxyUser, o.ProxyUser, o.ProxyPassword, e);
         }},
        {'o', "output", true, false, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             if (v.empty()) {
                 e = "empty output file name";
                 return false;
             }
             // Appended, not replaced, because the position in Outputs is what pairs a target with
             // its URL. -O appends to the same list, so "-o a -O" gives the first URL the file "a"
             // and the second its remote name.
             o.Outputs.push_back({false, v});
             return true;
         }},
        {'O', "remote-name", false, false, false, [](TGetOptions& o, const std::string&, std::string&) {
             o.Outputs.push_back({true, {}});
             return true;
         }},
        {0, "remote-name-all", false, false, false, [](TGetOptions& o, const std::string&, std::string&) {
             return SetFlag(&TGetOptions::RemoteNameAll, o);
         }},
        {0, "output-dir", true, false, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             if (v.empty()) {
                 e = "empty output directory name";
                 return false;
             }
             o.OutputDir = v;
             return true;
         }},
        {0, "input-file", true, false, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             if (v.empty()) {
                 e = "empty input file name";
                 return false;
             }
             // "-" passes as an ordinary name here. Whether standard input is also claimed by -d
             // can only be judged once all options are read, at the end of ParseGetArguments.
             o.InputFiles.push_back(v);
             return true;
         }},
        {'Z', "parallel", false, false, false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::Parallel, o); }},
        {0, "parallel-max", true, false, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             if (!ParseWholeNumber(v, MaxParallel, o.ParallelMax) || o.ParallelMax < 1) {
                 // ParseWholeNumber leaves its target alone when it fails, but a "0" parses well
                 // and has already been stored when the lower bound refuses it, so the default is
                 // put back.
                 o.ParallelMax = 50;
                 e = "bad --parallel-max '" + v + "': a whole number from 1 to " + std::to_string(MaxParallel) + " is expected";
                 return false;
             }
             return true;
         }},
        {'0', "http1.0", false, false, false, [](TGetOptions& o, const std::string&, std::string&) {
             // -0 and --http1.1 write the same field, so the later one on the command line wins:
             // "-0 --http1.1" ends with KeepAlive true.
             o.KeepAlive = false;
             return true;
         }},
        // The default, accepted so that a command line written for curl runs.
        {0, "http1.1", false, false, false, [](TGetOptions& o, const std::string&, std::string&) {
             o.KeepAlive = true;
             return true;
         }},
        {'I', "head", false, false, false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::Head, o); }},
        {'d', "data-file", true, false, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             if (v.empty()) {
                 e = "empty data file name";
                 return false;
             }
             // Naming the data file is what turns the request into a POST. A second -d replaces
             // the first file, unlike -H or --cacert, which add to a list.
             o.Post = true;
             o.DataFile = v;
             return true;
         }},
        {0, "content-type", true, true, false, [](TGetOptions& o, const std::string& v, std::string&) {
             o.ContentType = v;
             return true;
         }},
        {'u', "user", true, true, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             return SetCredentials(v, o.HasUser, o.User, o.Password, e);
         }},
        {'A', "user-agent", true, true, false, [](TGetOptions& o, const std::string& v, std::string&) {
             // The flag is needed because an empty Agent has a meaning of its own: -A "" differs
             // from not giving -A.
             o.HasAgent = true;
             o.Agent = v;
             return true;
         }},
        {'e', "referer", true, true, false, [](TGetOptions& o, const std::string& v, std::string&) {
             o.Referer = v;
             return true;
         }},
        {'b', "cookie", true, true, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             // curl reads a file when the text holds no '='; cookie files are
             // not read here, so such a text is a mistake, not a file name.
             const auto eq = v.find('=');
             // A '=' in the first place means an empty name, so "=1" is refused just as "abc" is.
             // Only the first pair is looked at; the text after its '=' is taken as it stands.
             if (eq == std::string::npos || eq == 0) {
                 e = "bad --cookie '" + v + "': NAME=VALUE is expected (cookie files are not read)";
                 return false;
             }
             o.Cookie = v;
             return true;
         }},
        {'r', "range", true, true, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             if (!ValidRangeSet(v)) {
                 e = "bad --range '" + v + "': FIRST-LAST, FIRST- or -SUFFIX (bytes) is expected";
                 return false;
             }
             // The whole set is cut at its first dash only, so joining both sides with '-' gives
             // the text back: "0-99,200-299" is stored as "0" and "99,200-299", and "-500" as ""
             // and "500". ValidRangeSet has made sure that there is a dash.
             const auto dash = v.find('-');
             o.RangeBegin = v.substr(0, dash);
             o.RangeEnd = v.substr(dash + 1);
             return true;
         }},
        {'z', "time-cond", true, true, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             // ParseDateText writes the date straight into the options and returns the reason when
             // it cannot; an empty reason means success.
             const std::string why = ParseDateText(v, o.ModifiedSince);
             if (!why.empty()) {
                 e = "bad --time-cond '" + v + "': " + why;
                 return false;
             }
             return true;
         }},
        {'H', "header", true, true, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             // An empty refusal means the value is accepted. For "@FILE" only the form is checked
             // here, so the lines inside the file have not been looked at when the parse succeeds.
             e = HeaderOptionRefusal(v);
             if (!e.empty())
                 return false;
             o.Headers.push_back(v);
             return true;
         }},
        {0, "no-cache", false, false, false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::NoCache, o); }},
        {0, "max-redirs", true, false, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             // The limit is the largest int, so 2147483647 is taken, while 2147483648, also ten
             // digits long, is refused by the comparison in ParseWholeNumber.
             if (!ParseWholeNumber(v, 2147483647, o.MaxRedirs)) {
                 e = "bad --max-redirs '" + v + "': a whole number of relocations is expected (0: follow none)";
                 return false;
             }
             return true;
         }},
        {'i', "include", false, false, false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::Include, o); }},
        {'v', "verbose", false, false, false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::Verbose, o); }},
        {'s', "silent", false, false, false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::Silent, o); }},
        {'S', "show-error", false, false, false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::ShowError, o); }},
        {0, "timeout", true, false, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             if (!ParseSeconds(v, o.Timeout)) {
                 e = "bad --timeout '" + v + "': a whole number of seconds is expected";
                 return false;
             }
             return true;
         }},
        {0, "cacert", true, false, false, [](TGetOptions& o, const std::string& v, std::string& e) {
             if (v.empty()) {
                 e = "empty CA certificate file name";
                 return false;
             }
             o.CaCerts.push_back(v);
             return true;
         }},
        {0, "compressed", false, false, false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::Compressed, o); }},
        {0, "repeat", true, false, true, [](TGetOptions& o, const std::string& v, std::string& e) {
             // Parsed into a local so that Repeat changes only for a count of at least 1.
             // ParseSeconds serves here just for its digits-only check and its upper limit.
             int n = 0;
             if (!ParseSeconds(v, n) || n < 1) {
                 e = "bad --repeat '" + v + "'";
                 return false;
             }
             o.Repeat = n;
             return true;
         }},
        {'V', "version", false, false, false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::Version, o); }},
        {'h', "help", false, false, false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::Help, o); }},
    };
    return table;
}

// The value of an option that goes on the wire, checked before the option's
// own rules so that no message repeats a control byte to the terminal.
bool CheckWireValue(const TOptionRow& row, const std::string& value, std::string& error)
{
    // Values that stay on this machine, such as file names, are not restricted here.
    if (!row.GoesOnTheWire)
        return true;
    for (const char c : value) {
        // Where char is signed, a byte of 128 or more is negative: 0xC3 would compare as -61, fall
        // below 32 and be taken for a control character. The cast keeps UTF-8 text acceptable.
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b == 127) {
            static const char hex[] = "0123456789ABCDEF";
            // The byte is named by its two hex digits instead of being printed: a carriage return,
            // 13, has the high half 0 and the low half 13, which gives "0x0D". A tab, 0x09, is
            // refused as well.
            error = std::string("the value of --") + row.Long + " holds a control character (byte 0x" + hex[b >> 4] +
                    hex[b & 15] + "), which would break the request";
            return false;
        }
    }
    return true;
}

bool SetOption(const TOptionRow& row, TGetOptions& o, const std::string& value, std::string& error)
{
    // The && keeps the order: the row's setter never sees a value that CheckWireValue refused, and
    // so cannot quote it in a message or store it.
    return CheckWireValue(row, value, error) && row.Set(o, value, error);
}

const TOptionRow* FindShort(char c)
{
    // The test against 0 keeps a NUL character in an argument from matching the first row that has
    // a long form only.
    for (const auto& row : OptionTable())
        if (row.Short != 0 && row.Short == c)
            return &row;
    return nullptr;
}

const TOptionRow* FindLong(const std::string& name)
{
    // The whole name must match, case included. Abbreviations are not accepted, so "--out" is
    // unknown and does not stand for "--output".
    for (const auto& row : OptionTable())
        if (name == row.Long)
            return &row;
    return nullptr;
}

TParseResult Failure(std::string error)
{
    // A fresh result, so Ok stays false and Options holds the defaults. Whatever was set before
    // the error is dropped with the parser's own result, and a caller cannot act on half a command
    // line.
    TParseResult r;
    r.Error = std::move(error);
    return r;
}

} // namespace

bool ParseWholeNumber(const std::string& text, int limit, int& value)
{
    // Ten digits are enough for any int, and 9999999999 still fits a long long, so std::stoll
    // cannot throw. The length counts leading zeros too: "0000000005" is 5, but one more zero is
    // refused.
    if (text.empty() || text.size() > 10 || !AllDigits(text))
        return false;
    const long long n = std::stoll(text);
    // Compared before the narrowing: 4294967297 cast to a 32-bit int would wrap to 1 and look
    // valid. On any failure value keeps what it held, which lets callers pass a field that already
    // has its default.
    if (n > limit)
        return false;
    value = static_cast<int>(n);
    return true;
}

bool ParseSeconds(const std::string& text, int& seconds)
{
    // 2147483 seconds are 2147483000 milliseconds, under the int limit of 2147483647; one second
    // more would be 2147484000 and overflow.
    return ParseWholeNumber(text, 2147483, seconds);
}

std::vector<TOptionName> GetOptionNames()
{
    std::vector<TOptionName> names;
    // Hidden rows are listed as well, with their mark, so a caller that shows the names has to
    // filter them itself.
    for (const auto& row : OptionTable())
        names.push_back({row.Short, row.Long, row.TakesValue, row.Hidden});
    return names;
}

// One pass over the arguments sets options and collects URLs, stopping at the first error or at
// help or version. The checks that concern several options together come after the loop, since
// options and URLs may stand in any order.
TParseResult ParseGetArguments(const std::vector<std::string>& args)
{
    TParseResult result;
    // A reference into the result, so what the setters write is already in the value returned.
    TGetOptions& o = result.Options;
    std::vector<std::string> urls;
    bool optionsEnded = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string error;

        // An argument shorter than two characters is positional, which includes an empty one. That
        // is refused as an empty URL after the loop, unless help or version ends the parse first.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            // "-" alone is a positional argument too, as nowhere else is it an option.
            urls.push_back(arg);
            continue;
        }
        // Only the first "--" is consumed; a second one is positional and is taken for a URL.
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }

        if (arg[1] == '-') {
            // The first '=' ends the name, so the value may hold more of them: "--cookie=a=b"
            // gives the name "cookie" and the value "a=b".
            const auto eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const TOptionRow* row = FindLong(name);
            if (!row)
                return Failure("unknown option '--" + name + "'");
            std::string value;
            // "--user-agent=" gives an empty value and does not reach for the next argument.
            // Without a '=', the next argument is taken whatever it looks like, so in "--output
            // -v" the file is named "-v". The ++i keeps the loop from reading it again.
            if (row->TakesValue) {
                if (eq != std::string::npos)
                    value = arg.substr(eq + 1);
                else if (i + 1 < args.size())
                    value = args[++i];
                else
                    return Failure("option '--" + name + "' needs a value");
            } else if (eq != std::string::npos) {
                // Refused and not ignored, so that "--head=0" is not taken as switching HEAD on.
                return Failure("option '--" + name + "' takes no value");
            }
            if (!SetOption(*row, o, value, error))
                return Failure(error);
        } else {
            // A group of short options; one that takes a value takes the rest
            // of the group, or the next argument.
            for (size_t k = 1; k < arg.size(); ++k) {
                const TOptionRow* row = FindShort(arg[k]);
                if (!row)
                    return Failure(std::string("unknown option '-") + arg[k] + "'");
                std::string value;
                // With "-ivofile", i and v are set as flags and o takes "file". With "-ivo file",
                // o is the last letter and takes the next argument.
                if (row->TakesValue) {
                    if (k + 1 < arg.size())
                        value = arg.substr(k + 1);
                    else if (i + 1 < args.size())
                        value = args[++i];
                    else
                        return Failure(std::string("option '-") + arg[k] + "' needs a value");
                    // Ends the group, as the remaining characters were the value; without this the
                    // letters of "file" would be looked up as options.
                    k = arg.size();
                }
                if (!SetOption(*row, o, value, error))
                    return Failure(error);
                // Leaves the group at once, so letters after h or V are not looked up: "-h?" shows
                // the help, while "-?h" fails at the unknown '?'.
                if (o.Help || o.Version)
                    break;
            }
        }
        // Returns before the checks below, so -h needs no URL and later arguments are not
        // examined. Errors in earlier arguments have already ended the parse. Urls is still empty
        // in this result.
        if (o.Help || o.Version) {
            result.Ok = true;
            return result;
        }
    }

    // With an --input-file the command line may hold no URL. Whether the file lists any is not
    // known here, as it is not read during the parse.
    if (urls.empty() && o.InputFiles.empty())
        return Failure("no URL given");
    for (const std::string& url : urls)
        if (url.empty())
            return Failure("empty URL");
    o.Urls = urls;
    // The outputs pair with the URLs in order; those of an --input-file
    // come after the command line's, so only then is the count known.
    if (o.InputFiles.empty() && o.Outputs.size() > urls.size())
        return Failure(std::to_string(o.Outputs.size()) + " outputs (-o, -O) for " + std::to_string(urls.size()) +
                       (urls.size() == 1 ? " URL" : " URLs"));
    if (o.Head && o.Post)
        return Failure("-I and -d cannot be combined");
    // Both options read "-" as standard input, and the stream can be consumed only once. Checked
    // after the loop because either option may come first.
    const bool inputFromStdin = std::find(o.InputFiles.begin(), o.InputFiles.end(), "-") != o.InputFiles.end();
    if (inputFromStdin && o.Post && o.DataFile == "-")
        return Failure("--input-file - and --data-file - cannot both read standard input");
    result.Ok = true;
    return result;
}

const std::string& GetUsageText()
{
    // Written by hand beside OptionTable: an option added there needs its lines here unless it is
    // Hidden. The defaults and limits quoted (50, 10000, 20, 30) repeat those of TGetOptions and
    // MaxParallel and have to change with them.
    static const std::string text =
        "Usage: tavelk-get [options] URL...\n"
        "Fetches each URL over HTTP/1.1, one after another (with -Z, at once), and\n"
        "writes the documents to standard output in the order of the URLs.\n"
        "A connection to a server is kept open and used again by the next\n"
        "transfer to that server (-0: HTTP/1.0, one connection per request).\n"
        "An https URL is fetched over TLS, port 443 unless the URL names one; the\n"
        "server's certificate is always verified against the system's authorities,\n"
        "host name included (through a proxy, inside a CONNECT tunnel).\n"
        "Relocations (301, 302 and the like) are followed.\n"
        "\n"
        "Options:\n"
        "  -x, --proxy HOST[:PORT]         go through this HTTP proxy (port 80 when\n"
        "                                  none is given; http:// and USER:PASSWORD@\n"
        "                                  may lead; \"\": none) instead of the one\n"
        "                                  http_proxy, https_proxy or all_proxy names\n"
        "      --noproxy LIST              no proxy for these hosts (commas between\n"
        "                                  them; \"*\": all), instead of no_proxy\n"
        "  -U, --proxy-user USER:PASSWORD  send these Basic credentials to the proxy\n"
        "  -o, --output FILE               write the document to FILE (\"-\": standard\n"
        "                                  output); FILE appears, or is replaced, only\n"
        "                                  once the document is complete; the first -o\n"
        "                                  or -O is the first URL's, the next the\n"
        "                                  next one's, and so on\n"
        "  -O, --remote-name               write the document to a file named as the\n"
        "                                  last segment of the URL's path, as written\n"
        "      --remote-name-all           -O for every URL that has no -o or -O\n"
        "      --output-dir DIR            put the files of -o and -O in DIR\n"
        "      --input-file FILE           fetch the URLs listed in FILE, one a line,\n"
        "                                  after those of the command line (\"-\":\n"
        "                                  standard input; blank lines and lines\n"
        "                                  starting with # are skipped)\n"
        "  -Z, --parallel                  run the transfers at once\n"
        "      --parallel-max N            with -Z, at most N at once (default 50, at\n"
        "                                  most 10000); also at most N connections\n"
        "                                  open at once, idle ones included\n"
        "  -0, --http1.0                   speak HTTP/1.0, one connection per request\n"
        "      --http1.1                   speak HTTP/1.1 over kept connections (the\n"
        "                                  default)\n"
        "  -I, --head                      send HEAD and print the response header lines\n"
        "  -d, --data-file FILE            POST the content of FILE (\"-\" for standard\n"
        "                                  input)\n"
        "      --content-type TYPE         the type of the posted data\n"
        "                                  (default application/x-www-form-urlencoded)\n"
        "  -u, --user USER:PASSWORD        send these Basic credentials to the server\n"
        "  -A, --user-agent TEXT           the User-Agent to send (default\n"
        "                                  \"Mozilla/3.0 (compatible)\"; \"\" sends none)\n"
        "  -e, --referer URL               the Referer to send\n"
        "  -b, --cookie NAME=VALUE         the Cookie to send (\"a=1; b=2\" for several)\n"
        "  -r, --range RANGE               ask for these bytes only: FIRST-LAST, FIRST-\n"
        "                                  or -SUFFIX (several joined by commas)\n"
        "  -z, --time-cond DATE            ask for the document only if it changed after\n"
        "                                  DATE (If-Modified-Since), for example\n"
        "                                  \"Sun, 06 Nov 1994 08:49:37 GMT\" or 1994-11-06;\n"
        "                                  a 304 answer leaves the -o file as it is\n"
        "  -H, --header LINE               send this header line (\"NAME: VALUE\"), in\n"
        "                                  place of the program's own of that NAME;\n"
        "                                  \"NAME:\" sends none, \"NAME;\" sends it empty,\n"
        "                                  \"@FILE\" takes such lines from FILE, one a\n"
        "                                  line (may be given more than once)\n"
        "      --no-cache                  ask caches on the way for a fresh copy\n"
        "                                  (Pragma: no-cache)\n"
        "      --max-redirs N              follow at most N relocations (default 20)\n"
        "  -i, --include                   print the response header lines before the\n"
        "                                  document\n"
        "  -v, --verbose                   show states, request and response header\n"
        "                                  lines on standard error\n"
        "  -s, --silent                    show neither the progress display nor the\n"
        "                                  reason of a failure\n"
        "  -S, --show-error                with -s, still show the reason of a failure\n"
        "      --timeout SECONDS           give up after this long without progress\n"
        "                                  (default 30, 0 for no limit)\n"
        "      --cacert FILE               also trust the authorities in this PEM file\n"
        "                                  (may be given more than once)\n"
        "      --compressed                ask for a compressed document and write it\n"
        "                                  decoded (gzip, deflate, and br and zstd when\n"
        "                                  built in: see --version)\n"
        "  -V, --version                   show the version and the TLS library\n"
        "  -h, --help                      show this text\n"
        "\n"
        "A value that goes into the request may not hold control characters.\n"
        "\n"
        "Each failure is reported on standard error, after its URL when there are\n"
        "several. Exit status: 0 when every request ends with a status below 400;\n"
        "otherwise that of the first URL in their order that failed (1), even when\n"
        "later ones succeeded (curl 7.88 returns the last transfer's status; this\n"
        "is wget's way); 2 for a usage error.\n"
        "See tavelk-get(1).\n";
    return text;
}

std::vector<std::string> UrlsOfListText(const std::string& text)
{
    std::vector<std::string> urls;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a line end still counts.
        if (end == std::string::npos)
            end = text.size();
        // Blanks around the URL go, the CR of a CR LF end among them.
        size_t first = pos, last = end;
        while (first < last && (text[first] == ' ' || text[first] == '\t' || text[first] == '\r'))
            ++first;
        while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\r'))
            --last;
        // Tested after the trimming, so an indented "# note" is skipped too. A '#' further on
        // belongs to the URL, and so do blanks in its middle.
        if (first < last && text[first] != '#')
            urls.push_back(text.substr(first, last - first));
        // For a last line without a line end this is one past the size, which ends the loop.
        pos = end + 1;
    }
    return urls;
}

std::vector<std::string> HeaderLinesOfText(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        size_t last = end;
        // Drops at most one CR, the one of a CR LF end. Blanks and '#' stay because, unlike in
        // UrlsOfListText, they may be part of a header line. A line holding nothing but the CR
        // counts as empty.
        if (last > pos && text[last - 1] == '\r')
            --last;
        if (last > pos)
            lines.push_back(text.substr(pos, last - pos));
        pos = end + 1;
    }
    return lines;
}

std::string HeaderOptionRefusal(const std::string& value)
{
    // A leading '@' marks a file name, so the rest is not parsed as a header line. An empty value
    // goes on to ParseExtraHeader.
    if (!value.empty() && value[0] == '@') {
        if (value == "@-")
            return "bad --header '@-': header lines are not read from standard input; give a file";
        if (value.size() == 1)
            return "bad --header '@': the file name is empty";
        return {};
    }
    // Filled only because the parser needs somewhere to write; the verdict is all that is used.
    // The setter of --header stores the text itself.
    TExtraHeader header;
    const std::string why = ParseExtraHeader(value, header);
    return why.empty() ? why : "bad --header '" + value + "': the line " + why;
}

namespace {

// The names Windows gives to devices in every folder, with any extension.
bool IsWindowsDeviceName(const std::string& name)
{
    // Cut at the first dot, not the last, so "con.tar.gz" gives "con". A name without a dot is
    // taken whole.
    std::string stem = name.substr(0, name.find('.'));
    // Blanks before the dot do not count either: "NUL .txt" leaves "NUL " and then "NUL".
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char& c : stem)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (stem == device)
            return true;
    // Exactly one digit may follow: "COM1" and "lpt9" match after the upper-casing, while "COM10"
    // and "COMA" are ordinary names.
    return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '0' &&
           stem[3] <= '9';
}

} // namespace

std::string RemoteFileName(const std::string& url, bool windowsRules, std::string& error)
{
    // Cleared first so that a reason left from an earlier call cannot pass for this one's. An
    // empty return comes with a reason set by refuse.
    error.clear();
    std::string scheme, user, password, host, port, path;
    SplitUrl(url, scheme, user, password, host, port, path);
    // Query and fragment go before the last slash is looked for. "/get?file=a/b" must give "get";
    // searching first would give "b".
    path = path.substr(0, path.find('?'));
    path = path.substr(0, path.find('#'));
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Sets the reason and returns the empty name, so that each check can be one return statement.
    auto refuse = [&](const std::string& why) {
        error = "-O: " + why + " (give this URL a name with -o)";
        return std::string();
    };
    // A path ending in a slash, such as "/docs/", ends up here, as nothing follows the last slash.
    if (name.empty())
        return refuse("the URL's path has no last segment to name the file after");
    // Joined to a directory, these would lead to the directory itself or the one above it.
    if (name == "." || name == "..")
        return refuse("the URL's last path segment '" + name + "' names a directory, not a file");
    // Comes before the checks whose messages quote the name, so that no control byte reaches the
    // terminal through one of them.
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b == 127)
            return refuse("the URL's last path segment holds a control character");
    }
    // Refused on every system, whatever windowsRules says, so this much does not depend on where
    // the program runs.
    if (name.find('\\') != std::string::npos)
        return refuse("the URL's last path segment '" + name + "' holds a backslash, which names a path on Windows");
    if (windowsRules) {
        // '?' is forbidden on Windows as well but cannot occur here, since the path was cut at the
        // first one. A slash cannot either, as name starts after the last.
        if (name.find_first_of(":<>\"|*") != std::string::npos)
            return refuse("the URL's last path segment '" + name + "' holds a character Windows does not allow in a file name");
        // Calling back() needs a name that is not empty, which the first check has ensured.
        // "report." would be stored as "report", a different file from the one named.
        if (name.back() == '.' || name.back() == ' ')
            return refuse("the URL's last path segment '" + name + "' ends in a dot or blank, which Windows drops");
        if (IsWindowsDeviceName(name))
            return refuse("the URL's last path segment '" + name + "' is the name of a Windows device");
    }
    // Percent escapes stay as they are: "a%20b.txt" becomes a file of exactly that name, and "%2F"
    // cannot turn into a slash.
    return name;
}

std::string RemoteFileName(const std::string& url, std::string& error)
{
#ifdef _WIN32
    // The system is chosen when the program is built. The overload with windowsRules lets either
    // set of rules be applied on any system.
    return RemoteFileName(url, true, error);
#else
    return RemoteFileName(url, false, error);
#endif
}
