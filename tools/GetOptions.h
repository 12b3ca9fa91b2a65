// The command line of tavelk-get: what each option sets, the checks that make
// a command line a usage error, and the usage text.
#pragma once

#include <string>
#include <vector>

// Where one URL's document goes, as -o and -O give it: they pair with the
// URLs in order, wherever they stand on the command line.
struct TOutputTarget {
    bool RemoteName = false;    // -O: the last segment of the URL's path
    std::string File;           // -o FILE; "-": standard output
    bool operator==(const TOutputTarget&) const = default;
};

struct TGetOptions {
    std::vector<std::string> Urls; // those of the command line, in order
    bool HasProxy = false;      // -x given: it replaces the environment's proxy
    std::string Proxy;          // [http://][USER:PASSWORD@]HOST[:PORT]; "": no proxy
    bool HasNoProxy = false;    // --noproxy given: it replaces no_proxy
    std::string NoProxy;        // the hosts that go direct (ProxyChoice.h)
    std::vector<TOutputTarget> Outputs; // -o and -O, in order; a URL without one: standard output
    bool RemoteNameAll = false; // --remote-name-all: -O for every URL that has no -o or -O of its own
    std::string OutputDir;      // --output-dir: where every named file goes; empty: as named
    std::vector<std::string> InputFiles; // --input-file, each one URL a line; "-": standard input
    bool Parallel = false;      // -Z: the transfers at once on the one loop
    int ParallelMax = 50;       // at most this many in flight with -Z
    bool KeepAlive = true;      // HTTP/1.1 over connections the transfers share; false (-0): HTTP/1.0, one connection per request
    bool Head = false;          // HEAD, and print the response header lines
    bool Post = false;          // POST the content of DataFile
    std::string DataFile;       // "-": standard input
    std::string ContentType;    // empty: the component's default
    bool HasUser = false;
    std::string User;
    std::string Password;
    bool Include = false;       // header lines before the document
    bool Verbose = false;       // states, request and response lines on standard error
    int Timeout = 30;           // seconds without progress; 0: none
    bool HasAgent = false;      // -A given: Agent replaces the component's own; "" sends none
    std::string Agent;
    std::string Referer;        // empty: none
    std::string Cookie;         // name=value[; name=value...]; empty: none
    std::string RangeBegin;     // -r FIRST-LAST: the two sides of the first '-'
    std::string RangeEnd;
    double ModifiedSince = 0;   // TDateTime of -z; 0: no If-Modified-Since
    bool HasProxyUser = false;
    std::string ProxyUser;
    std::string ProxyPassword;
    bool NoCache = false;       // Pragma: no-cache
    // -H, in order: "Name: value", "Name:" (removes the component's line),
    // "Name;" (sent empty) or "@FILE" (such lines, one a line; read when the
    // run is planned, TTransferPlan).
    std::vector<std::string> Headers;
    bool Silent = false;        // no progress bar, no failure message
    bool ShowError = false;     // the failure message even when Silent
    int MaxRedirs = 20;         // relocations followed; the next one fails
    std::vector<std::string> CaCerts; // --cacert FILE, each trusted beside the system's authorities
    bool Compressed = false;    // ask for the codings this build decodes, and decode the document
    int Repeat = 1;             // hidden --repeat N: the same request N times in one process (benchmarks)
    bool Help = false;
    bool Version = false;
};

// The highest --parallel-max.
constexpr int MaxParallel = 10000;

struct TParseResult {
    bool Ok = false;
    TGetOptions Options;
    std::string Error;          // why the command line is a usage error
};

// Arguments without the program name. -h/--help ends the parse with Help set,
// -V/--version with Version set.
// Options take their value as the next argument, glued to a short option
// (-ofile) or after "=" on a long one (--output=file); short flags may be
// grouped (-iv); "--" ends the options.
TParseResult ParseGetArguments(const std::vector<std::string>& args);

// A whole number from 0 to limit: digits only, no sign, no blanks.
bool ParseWholeNumber(const std::string& text, int limit, int& value);

// A whole number of seconds, 0 included: digits only, at most 2147483 so that
// the same time in milliseconds still fits an int.
bool ParseSeconds(const std::string& text, int& seconds);

// The names of the options the parser knows, in the order of the usage text.
struct TOptionName {
    char Short;          // 0: long form only
    std::string Long;
    bool TakesValue;
    bool Hidden;         // not in the usage text nor the manual
};
std::vector<TOptionName> GetOptionNames();

const std::string& GetUsageText();

// What --version prints: the program, its version, the platform and the TLS
// library with its version, then the protocols.
std::string GetVersionText();

// The URLs of an --input-file's text: one a line, LF or CR LF ended, blanks
// around each dropped; empty lines and lines whose first non-blank is '#'
// skipped.
std::vector<std::string> UrlsOfListText(const std::string& text);

// The header lines of an -H @FILE's text: one a line, LF or CR LF ended;
// empty lines skipped. The lines are kept as written, blanks included.
std::vector<std::string> HeaderLinesOfText(const std::string& text);

// Empty when the -H value is a header line the component takes (or "@FILE");
// otherwise why it is not, for a usage error.
std::string HeaderOptionRefusal(const std::string& value);

// The file name -O gives a URL: the last segment of its path as it goes on
// the wire (not decoded; query and fragment cut off). Empty, with the reason
// in error, when there is no such segment or it would not name one plain file
// here: ".", "..", a backslash (a path on Windows), a control byte, and with
// windowsRules also a drive or stream colon, the characters Windows refuses
// (< > " | *), a trailing dot or blank, and a device name (CON, NUL, COM1...).
std::string RemoteFileName(const std::string& url, bool windowsRules, std::string& error);
// The rules of the system the program runs on.
std::string RemoteFileName(const std::string& url, std::string& error);
