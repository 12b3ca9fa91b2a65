// Fetches several URLs at once on one event loop, and prints each one's
// status and size as it ends:
//
//   fetch_many http://127.0.0.1:8080/a.html http://127.0.0.1:8080/b.html
//
// One THttpCli fetches one document at a time, so there is one per URL.
// StartRequest only starts a request and returns; the component then works
// from the event loop and says it is done with OnRequestDone. When the last
// one is done, the loop is asked to end.
#include "Application.h" // the event loop: Run, Terminate
#include "Streams.h"     // TMemoryStream, where a document's bytes go
#include "THttpCli.h"

#include <cstdio>
#include <memory>
#include <vector>

// Built on Qt's loop (Tavelk::loop_qt), a program makes Qt's application
// object first; on the library's own loop (Tavelk::loop_own) it needs none.
#ifdef EXAMPLE_QT_LOOP
#include <QCoreApplication>
#endif

// A request and the memory its document is written to.
struct TFetch {
    THttpCli Http;
    TMemoryStream Document;
};

int main(int argc, char** argv)
{
#ifdef EXAMPLE_QT_LOOP
    QCoreApplication app(argc, argv);
#endif
    if (argc < 2) {
        std::fprintf(stderr, "usage: fetch_many URL...\n");
        return 2;
    }

    std::vector<std::unique_ptr<TFetch>> fetches;
    int running = 0;
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        auto& fetch = *fetches.emplace_back(std::make_unique<TFetch>());
        fetch.Http.URL = argv[i];
        fetch.Http.ResponseStream = &fetch.Document;
        // Called from the loop once the request is over, whether it went
        // well or not. Error is not 0 when no answer came (connection
        // refused, time out); StatusCode and ReasonPhrase say what the
        // server (or, when none answered, the component) said.
        fetch.Http.OnRequestDone = [&running, &failed](THttpCli* sender, THttpRequest, uint16_t error) {
            if (error != 0 || sender->StatusCode >= 400)
                ++failed;
            std::printf("%s: %d %s, %lld bytes\n", sender->URL.c_str(), static_cast<int>(sender->StatusCode),
                        sender->ReasonPhrase.c_str(), static_cast<long long>(sender->ResponseStream->Size()));
            if (--running == 0)
                Application::Terminate();
        };
        try {
            fetch.Http.StartRequest(THttpRequest::Get);
            ++running;
        } catch (const EHttpException& e) { // refused before it started: nothing will follow
            std::printf("%s: %s\n", argv[i], e.what());
            ++failed;
        }
    }
    if (running > 0)
        Application::Run();
    return failed == 0 ? 0 : 1;
}
