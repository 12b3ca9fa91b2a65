// What the tests of THttpCli's request path (test_http_request_*.cpp) share:
// a component with every event written to a log, a memory stream for the
// document and a time limit that ends a broken test instead of hanging it,
// the header fields a default component sends, and a resolver that keeps
// every name on this machine.
#pragma once

#include "THttpCli.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using Strings = std::vector<std::string>;

// What every request header of a component with its default settings holds
// between the request line and the Host field.
extern const std::string DefaultFields;

// A resolver for names under .test, so that no query leaves the machine.
void ResolveTestNames(std::map<std::string, std::string> known, int sleepMs = 0);

class Request : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes every event of cli to the log.
    void Attach(THttpCli& cli);

    // Runs the request to its end; the code of the EHttpException it raised, or 0.
    int Run(THttpRequest kind = THttpRequest::Get);

    std::string Document() { return std::string(Doc.Memory(), static_cast<size_t>(Doc.Size())); }

    // The log entries that begin with prefix.
    std::vector<std::string> Events(const std::string& prefix) const;

    // The log from the first entry that begins with prefix.
    std::vector<std::string> LogFrom(const std::string& prefix) const;

    THttpCli Cli;
    TMemoryStream Doc;
    std::vector<std::string> Log;
    std::string Message;
};
