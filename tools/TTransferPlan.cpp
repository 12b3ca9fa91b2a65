// The transfers of a run, planned before any starts: a file that cannot be
// read or an -o too many fails the run before any output file is made.
#include "TTransferPlan.h"

#include "Exception.h"
#include "HttpRequestHeader.h"
#include "TFdStream.h"
#include "TVerdict.h"

#include <memory>

// Turns the parsed options into a list of transfers, or into one failure text. Make runs the two
// readers first and pairs URLs with outputs only after both succeed, so a bad list or header line
// leaves Transfers untouched. The readers edit the options they are given: URLs are appended, and
// the header list is replaced by its expanded form. Make then moves each URL into its transfer.
bool TTransferPlan::ReadInputFiles(TGetOptions& options, int inFd)
{
    for (const std::string& name : options.InputFiles) {
        std::string text;
        try {
            std::unique_ptr<TStream> owned;
            TFdStream in(inFd);
            TStream* from = &in;
            if (name != "-") {
                owned = std::make_unique<TFileStream>(name, TFileMode::OpenRead);
                from = owned.get();
            }
            char block[65536];
            // A count of zero or less ends the loop, so n is positive wherever it is cast to
            // size_t.
            for (int64_t n; (n = from->Read(block, sizeof block)) > 0;)
                text.append(block, static_cast<size_t>(n));
        } catch (const EStreamError& e) {
            // URLs from lists read before this one are already in options.Urls and stay there.
            Failure = FailureText(e);
            return false;
        }
        for (std::string& url : UrlsOfListText(text))
            options.Urls.push_back(std::move(url));
    }
    return true;
}

bool TTransferPlan::ReadHeaderFiles(TGetOptions& options)
{
    // Built aside and moved in at the end: a failure halfway leaves options.Headers as it was.
    std::vector<std::string> lines;
    for (const std::string& header : options.Headers) {
        if (header.empty() || header[0] != '@') {
            lines.push_back(header);
            continue;
        }
        const std::string name = header.substr(1);
        std::string text;
        try {
            TFileStream in(name, TFileMode::OpenRead);
            char block[65536];
            for (int64_t n; (n = in.Read(block, sizeof block)) > 0;)
                text.append(block, static_cast<size_t>(n));
        } catch (const EStreamError& e) {
            Failure = FailureText(e);
            return false;
        }
        // Checked as a line of the command line is, so that a bad one fails
        // the run before anything is sent rather than each request.
        // The line is not repeated in the message: it may hold control bytes.
        size_t count = 0;
        for (std::string& line : HeaderLinesOfText(text)) {
            ++count;
            TExtraHeader parsed;
            const std::string why = ParseExtraHeader(line, parsed);
            if (!why.empty()) {
                Failure = "header line " + std::to_string(count) + " of " + name + " " + why;
                return false;
            }
            lines.push_back(std::move(line));
        }
    }
    options.Headers = std::move(lines);
    return true;
}

bool TTransferPlan::Make(TGetOptions& options, int inFd)
{
    if (!ReadInputFiles(options, inFd) || !ReadHeaderFiles(options))
        return false;
    if (options.Urls.empty()) {
        Failure = "no URL given: the input file holds none";
        return false;
    }
    if (options.Outputs.size() > options.Urls.size()) {
        Failure = std::to_string(options.Outputs.size()) + " outputs (-o, -O) for " +
                  std::to_string(options.Urls.size()) + (options.Urls.size() == 1 ? " URL" : " URLs");
        return false;
    }
    Transfers.reserve(options.Urls.size());
    for (size_t i = 0; i < options.Urls.size(); ++i) {
        TPlannedTransfer t;
        t.Url = std::move(options.Urls[i]);
        TOutputTarget output;
        // Outputs pair with URLs by position. With three URLs and one output, the second and third
        // fall back to RemoteNameAll: a name taken from the URL, or standard output.
        if (i < options.Outputs.size())
            output = options.Outputs[i];
        else
            output.RemoteName = options.RemoteNameAll;
        std::string name = output.File;
        if (output.RemoteName) {
            std::string refusal;
            // Reads t.Url because options.Urls[i] has been moved from. Only the fact of a refusal
            // is kept; StartTransfer calls RemoteFileName again for its text.
            name = RemoteFileName(t.Url, refusal);
            t.Refused = !refusal.empty();
        }
        // A refused transfer gets neither standard output nor a file name, so it takes no place in
        // the standard output order.
        t.ToStdout = !t.Refused && (name.empty() || name == "-");
        if (!t.ToStdout && !t.Refused)
            t.FileName = InOutputDir(options.OutputDir, name);
        Transfers.push_back(std::move(t));
    }
    options.Urls.clear();
    // clear() alone keeps the vector's capacity; this asks for the memory back before the run
    // starts.
    options.Urls.shrink_to_fit();
    return true;
}

// For example, "out" and "a.txt" give "out/a.txt", and "out/" gives the same without a doubled
// slash.
std::string InOutputDir(const std::string& dir, const std::string& name)
{
    if (dir.empty() || name == "-" || name.empty())
        return name;
    const bool absolute = name[0] == '/'
#ifdef _WIN32
                          || name[0] == '\\' || (name.size() >= 2 && name[1] == ':')
#endif
        ;
    if (absolute)
        return name;
    const char last = dir.back();
    if (last == '/' || last == '\\')
        return dir + name;
    return dir + "/" + name;
}
