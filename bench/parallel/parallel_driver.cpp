// parallel_driver: keeps N THttpCli components busy on one event loop until
// COUNT GETs of one URL have ended, and says how many failed. It measures the
// component alone: no output is written, no option parsed beyond its own, and
// each component starts its next request from its own OnRequestDone, as an
// asynchronous caller would. CPU time and peak memory are taken from outside
// (bench/parallel/run.sh runs it under /usr/bin/time and strace).
//
//   parallel_driver [--in-flight N] [--count COUNT] [--expect BYTES] [--fresh] URL
//
// --in-flight   components kept busy (default 10; never more than COUNT)
// --count       requests in all (default 20000)
// --expect      the document's size: a response of another size is a failure
// --fresh       a new component for every request (the one whose request
//               ended is destroyed in its OnRequestDone) instead of reusing
//               each component for its next request
//
// Prints one line: "requests R failed F seconds S per-second P" (the time from
// the first start to the last OnRequestDone) and, for the first few failures,
// why. Exit status 0 when nothing failed, 1 otherwise, 2 for a bad command line.
#include "Application.h"
#include "THttpCli.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <QCoreApplication>

#include <sys/resource.h>
#endif

namespace {

struct TOptions {
    long InFlight = 10;
    long Count = 20000;
    long long Expect = -1;
    bool Fresh = false;
    std::string Url;
};

bool ParseNumber(const char* text, long long& value)
{
    char* end = nullptr;
    value = std::strtoll(text, &end, 10);
    return end != text && *end == 0 && value >= 0;
}

bool ParseOptions(int argc, char** argv, TOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        long long n = 0;
        if ((a == "--in-flight" || a == "--count" || a == "--expect") && i + 1 < argc) {
            if (!ParseNumber(argv[++i], n))
                return false;
            if (a == "--in-flight")
                options.InFlight = static_cast<long>(n);
            else if (a == "--count")
                options.Count = static_cast<long>(n);
            else
                options.Expect = n;
        } else if (a == "--fresh") {
            options.Fresh = true;
        } else if (!a.empty() && a[0] != '-' && options.Url.empty()) {
            options.Url = a;
        } else {
            return false;
        }
    }
    return !options.Url.empty() && options.InFlight > 0 && options.Count > 0;
}

class TDriver {
public:
    explicit TDriver(const TOptions& options) : FOptions(options) {}

    // Starts the first requests; the loop does the rest.
    void Start()
    {
        FBegin = std::chrono::steady_clock::now();
        const long n = FOptions.InFlight < FOptions.Count ? FOptions.InFlight : FOptions.Count;
        FSlots.resize(static_cast<size_t>(n));
        for (size_t i = 0; i < FSlots.size(); ++i)
            StartNext(i);
    }

    void Report() const
    {
        const double seconds = std::chrono::duration<double>(FEnd - FBegin).count();
        std::printf("requests %ld failed %ld seconds %.3f per-second %.0f\n", FDone, FFailed, seconds,
                    seconds > 0 ? static_cast<double>(FDone) / seconds : 0.0);
    }

    bool Failed() const { return FFailed > 0 || FDone != FOptions.Count; }

private:
    struct TSlot {
        std::unique_ptr<THttpCli> Cli;
        long long Bytes = 0;
        bool Owed = false; // an OnRequestDone of a request already counted is to come
    };

    THttpCli& MakeComponent(size_t slot)
    {
        auto cli = std::make_unique<THttpCli>();
        cli->URL = FOptions.Url;
        cli->OnDocData = [this, slot](THttpCli*, const void*, int len) { FSlots[slot].Bytes += len; };
        cli->OnRequestDone = [this, slot](THttpCli* sender, THttpRequest, uint16_t error) {
            RequestDone(slot, *sender, error);
        };
        FSlots[slot].Cli = std::move(cli);
        return *FSlots[slot].Cli;
    }

    void StartNext(size_t slot)
    {
        while (FStarted < FOptions.Count) {
            ++FStarted;
            THttpCli& cli = FSlots[slot].Cli && !FOptions.Fresh ? *FSlots[slot].Cli : MakeComponent(slot);
            FSlots[slot].Bytes = 0;
            try {
                cli.StartRequest(THttpRequest::Get);
                return;
            } catch (const EHttpException& e) {
                // Refused before anything changed: no OnRequestDone follows.
                NoteFailure(std::string("StartRequest: ") + e.what());
                Finish();
            } catch (const std::exception& e) {
                // The lookup could not start: the component is Ready again
                // but still owes this request's OnRequestDone, which must not
                // be taken for the end of a next one. The slot waits for it.
                NoteFailure(std::string("StartRequest: ") + e.what());
                Finish();
                FSlots[slot].Owed = true;
                return;
            }
        }
    }

    void RequestDone(size_t slot, THttpCli& cli, uint16_t error)
    {
        if (FSlots[slot].Owed) {
            FSlots[slot].Owed = false;
            StartNext(slot);
            return;
        }
        const long long bytes = FSlots[slot].Bytes;
        if (error != 0 || cli.StatusCode != 200 || (FOptions.Expect >= 0 && bytes != FOptions.Expect))
            NoteFailure("status " + std::to_string(cli.StatusCode) + " error " + std::to_string(error) + " "
                        + cli.ReasonPhrase + ", " + std::to_string(bytes) + " bytes");
        Finish();
        // A fresh component takes the slot; this one may be destroyed here,
        // in its own OnRequestDone, the last thing its request does.
        StartNext(slot);
    }

    void NoteFailure(const std::string& why)
    {
        if (++FFailed <= 5)
            std::fprintf(stderr, "parallel_driver: %s\n", why.c_str());
    }

    void Finish()
    {
        if (++FDone == FOptions.Count) {
            FEnd = std::chrono::steady_clock::now();
            Application::Terminate();
        }
    }

    TOptions FOptions;
    std::vector<TSlot> FSlots;
    long FStarted = 0;
    long FDone = 0;
    long FFailed = 0;
    std::chrono::steady_clock::time_point FBegin, FEnd;
};

} // namespace

int main(int argc, char** argv)
{
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: parallel_driver [--in-flight N] [--count COUNT] [--expect BYTES] [--fresh] URL\n");
        return 2;
    }
#ifndef _WIN32
    // Every request in flight holds a descriptor: the soft limit goes up to
    // the hard one, as a server would set it.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    QCoreApplication app(argc, argv);
#endif
    // A failure the loop catches (a handler that raised) ends the run as failed.
    bool loopFailure = false;
    Application::SetExceptionHandler([&loopFailure](std::exception_ptr e) {
        std::fprintf(stderr, "parallel_driver: %s\n", Application::ExceptionMessage(e).c_str());
        loopFailure = true;
        Application::Terminate();
    });
    TDriver driver(options);
    driver.Start();
    Application::Run();
    driver.Report();
    Application::SetExceptionHandler(nullptr);
    return driver.Failed() || loopFailure ? 1 : 0;
}
