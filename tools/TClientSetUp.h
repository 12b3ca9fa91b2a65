// One transfer's THttpCli, configured from the command line's options: its
// request (URL, proxy, names, fields, range, time limit), the data it posts,
// the stream its document goes to, and its events turned into the verbose
// lines, the -i header text and the outcome its verdict rests on.
#pragma once

#include "GetOptions.h"
#include "ProxyChoice.h"
#include "TContentDecoder.h"
#include "THttpConnectionPool.h"
#include "THttpCli.h"
#include "TVerdict.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What a transfer's component tells the run, beyond what the set-up handles
// itself. An empty one is skipped.
struct TClientHooks {
    std::function<void(const std::string& text)> Output; // header text for the document's place (-i)
    std::function<void()> DocBegin;                      // the outcome's DeclaredLength is known
    std::function<void(int len)> DocData;                // after the outcome counted them
    std::function<void()> Done;                          // the component's OnRequestDone
};

// One transfer's component and the streams it is lent, which outlive it.
struct TClient {
    std::unique_ptr<TStream> PostData;
    std::unique_ptr<TStream> Document;
    std::unique_ptr<TContentDecoder> Decoder; // --compressed
    std::vector<std::string> ContentEncodings; // of the response being read
    std::unique_ptr<THttpCli> Cli; // declared last: it goes first
    int HeaderLinesPrinted = 0;
};

class TClientSetUp {
public:
    // options and err are lent and outlive the set-up.
    TClientSetUp(const TGetOptions& options, std::FILE* err);

    // For -d: standard input (-d -) is read to its end now, once for every
    // transfer, since the request states the data's length before it (and a
    // pipe cannot tell it); a file is opened once to see that it can be, so
    // that one that cannot fails the run before any transfer. Raises the
    // stream errors.
    void PreparePost(int inFd);
    // With transfers at once, each verbose line says whose it is.
    void SetTagLines(bool tag) { FTagLines = tag; }
    // Where the proxy variables are read; the process's environment unless
    // the caller gives another.
    void SetEnvironment(TEnvLookup env) { FEnv = std::move(env); }
    // The kept connections every component of the run shares; null: each
    // component keeps its own.
    void SetConnectionPool(std::shared_ptr<THttpConnectionPool> pool) { FPool = std::move(pool); }

    // Makes client's component for url (the index-th URL, counted from 0):
    // the document goes through out (lent), the events fill outcome (lent).
    // Raises when the data to post cannot be opened, or when the proxy the
    // environment names is not one this tool can talk to.
    void SetUp(TClient& client, const std::string& url, size_t index, TStream& out, TRequestOutcome& outcome,
               TClientHooks hooks) const;
    // Starts the request the options ask for, the data to post from its
    // start; raises what StartRequest raises.
    void Start(TClient& client) const;

private:
    void SetRange(THttpCli& cli) const;

    const TGetOptions& FOptions;
    std::FILE* FErr;
    bool FTagLines = false;
    TEnvLookup FEnv = ProcessEnvironment;
    std::shared_ptr<THttpConnectionPool> FPool;
    std::string FPostBytes; // -d -: standard input, read once
};

const char* StateName(HttpState state);
