// Parsing of tavelk-get's command line, table-driven: one row per option.
#include "GetOptions.h"

#include <algorithm>
#include <functional>

namespace {

using TSetter = std::function<bool(TGetOptions&, const std::string& value, std::string& error)>;

struct TOptionRow {
    char Short;            // 0: long form only
    const char* Long;
    bool TakesValue;
    TSetter Set;
};

bool SetFlag(bool TGetOptions::*flag, TGetOptions& o)
{
    o.*flag = true;
    return true;
}

const std::vector<TOptionRow>& OptionTable()
{
    static const std::vector<TOptionRow> table = {
        {'x', "proxy", true, [](TGetOptions& o, const std::string& v, std::string& e) {
             if (v.empty()) {
                 e = "empty proxy";
                 return false;
             }
             o.Proxy = v;
             return true;
         }},
        {'o', "output", true, [](TGetOptions& o, const std::string& v, std::string& e) {
             if (v.empty()) {
                 e = "empty output file name";
                 return false;
             }
             o.OutputFile = v;
             return true;
         }},
        {'I', "head", false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::Head, o); }},
        {'d', "data-file", true, [](TGetOptions& o, const std::string& v, std::string& e) {
             if (v.empty()) {
                 e = "empty data file name";
                 return false;
             }
             o.Post = true;
             o.DataFile = v;
             return true;
         }},
        {0, "content-type", true, [](TGetOptions& o, const std::string& v, std::string&) {
             o.ContentType = v;
             return true;
         }},
        {'u', "user", true, [](TGetOptions& o, const std::string& v, std::string& e) {
             const auto colon = v.find(':');
             o.User = v.substr(0, colon);
             o.Password = colon == std::string::npos ? std::string() : v.substr(colon + 1);
             if (o.User.empty()) {
                 e = "the user name is empty";
                 return false;
             }
             o.HasUser = true;
             return true;
         }},
        {'i', "include", false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::Include, o); }},
        {'v', "verbose", false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::Verbose, o); }},
        {0, "timeout", true, [](TGetOptions& o, const std::string& v, std::string& e) {
             if (!ParseSeconds(v, o.Timeout)) {
                 e = "bad --timeout '" + v + "': a whole number of seconds is expected";
                 return false;
             }
             return true;
         }},
        {0, "cacert", true, [](TGetOptions& o, const std::string& v, std::string& e) {
             if (v.empty()) {
                 e = "empty CA certificate file name";
                 return false;
             }
             o.CaCerts.push_back(v);
             return true;
         }},
        {0, "repeat", true, [](TGetOptions& o, const std::string& v, std::string& e) {
             int n = 0;
             if (!ParseSeconds(v, n) || n < 1) {
                 e = "bad --repeat '" + v + "'";
                 return false;
             }
             o.Repeat = n;
             return true;
         }},
        {'h', "help", false, [](TGetOptions& o, const std::string&, std::string&) { return SetFlag(&TGetOptions::Help, o); }},
    };
    return table;
}

const TOptionRow* FindShort(char c)
{
    for (const auto& row : OptionTable())
        if (row.Short != 0 && row.Short == c)
            return &row;
    return nullptr;
}

const TOptionRow* FindLong(const std::string& name)
{
    for (const auto& row : OptionTable())
        if (name == row.Long)
            return &row;
    return nullptr;
}

TParseResult Failure(std::string error)
{
    TParseResult r;
    r.Error = std::move(error);
    return r;
}

} // namespace

bool ParseSeconds(const std::string& text, int& seconds)
{
    if (text.empty() || text.size() > 7 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const long value = std::stol(text);
    if (value > 2147483)
        return false;
    seconds = static_cast<int>(value);
    return true;
}

TParseResult ParseGetArguments(const std::vector<std::string>& args)
{
    TParseResult result;
    TGetOptions& o = result.Options;
    std::vector<std::string> urls;
    bool optionsEnded = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string error;

        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            // "-" alone is a positional argument too, as nowhere else is it an option.
            urls.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }

        if (arg[1] == '-') {
            const auto eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const TOptionRow* row = FindLong(name);
            if (!row)
                return Failure("unknown option '--" + name + "'");
            std::string value;
            if (row->TakesValue) {
                if (eq != std::string::npos)
                    value = arg.substr(eq + 1);
                else if (i + 1 < args.size())
                    value = args[++i];
                else
                    return Failure("option '--" + name + "' needs a value");
            } else if (eq != std::string::npos) {
                return Failure("option '--" + name + "' takes no value");
            }
            if (!row->Set(o, value, error))
                return Failure(error);
        } else {
            // A group of short options; one that takes a value takes the rest
            // of the group, or the next argument.
            for (size_t k = 1; k < arg.size(); ++k) {
                const TOptionRow* row = FindShort(arg[k]);
                if (!row)
                    return Failure(std::string("unknown option '-") + arg[k] + "'");
                std::string value;
                if (row->TakesValue) {
                    if (k + 1 < arg.size())
                        value = arg.substr(k + 1);
                    else if (i + 1 < args.size())
                        value = args[++i];
                    else
                        return Failure(std::string("option '-") + arg[k] + "' needs a value");
                    k = arg.size();
                }
                if (!row->Set(o, value, error))
                    return Failure(error);
                if (o.Help)
                    break;
            }
        }
        if (o.Help) {
            result.Ok = true;
            return result;
        }
    }

    if (urls.empty())
        return Failure("no URL given");
    if (urls.size() > 1)
        return Failure("one URL only, got '" + urls[0] + "' and '" + urls[1] + "'");
    if (urls[0].empty())
        return Failure("empty URL");
    o.Url = urls[0];
    if (o.Head && o.Post)
        return Failure("-I and -d cannot be combined");
    result.Ok = true;
    return result;
}

const std::string& GetUsageText()
{
    static const std::string text =
        "Usage: tavelk-get [options] URL\n"
        "Fetches URL over HTTP/1.0 and writes the document to standard output.\n"
        "An https URL is fetched over TLS, port 443 unless the URL names one; the\n"
        "server's certificate is always verified against the system's authorities,\n"
        "host name included (through a proxy, inside a CONNECT tunnel).\n"
        "\n"
        "Options:\n"
        "  -x, --proxy HOST[:PORT]   go through this HTTP proxy (port 80 when none is given)\n"
        "  -o, --output FILE         write the document to FILE (\"-\": standard output);\n"
        "                            FILE appears, or is replaced, only once the\n"
        "                            document is complete\n"
        "  -I, --head                send HEAD and print the response header lines\n"
        "  -d, --data-file FILE      POST the content of FILE (\"-\" for standard input)\n"
        "      --content-type TYPE   the type of the posted data\n"
        "                            (default application/x-www-form-urlencoded)\n"
        "  -u, --user USER:PASSWORD  send these Basic credentials\n"
        "  -i, --include             print the response header lines before the document\n"
        "  -v, --verbose             show states, request and response header lines\n"
        "                            on standard error\n"
        "      --timeout SECONDS     give up after this long without progress\n"
        "                            (default 30, 0 for no limit)\n"
        "      --cacert FILE         also trust the authorities in this PEM file\n"
        "                            (may be given more than once)\n"
        "  -h, --help                show this text\n"
        "\n"
        "Exit status: 0 when the request ends with a status below 400, 1 when it\n"
        "fails, 2 for a usage error.\n";
    return text;
}
