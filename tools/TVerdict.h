// The verdict on a transfer: what its request came to (TRequestOutcome)
// turned into an exit status and the message tavelk-get prints, and the
// small readings of the response that the verdict rests on.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

// What one request came to, as far as its exit status goes.
struct TRequestOutcome {
    bool LocalFailure = false;   // it could not even start, or the output failed
    std::string LocalMessage;
    int StatusCode = 0;          // of the last response; 404 for the client's own failures
    std::string ReasonPhrase;    // its text, or the client's failure text
    bool ResponseSeen = false;   // at least one response line arrived
    bool Head = false;
    int64_t DeclaredLength = -1; // content-length of the last response; -1: none
    int64_t DocumentBytes = 0;   // document bytes of the last response
};

struct TVerdict {
    int ExitCode = 0;            // 0 success, 1 failure
    std::string Message;         // what follows "tavelk-get: " on standard error

    // A failure found after the request (the output, the commit): it counts
    // only where nothing failed before, so that the first cause is the one told.
    void Fail(const std::string& message);
    // The line standard error shows for a failure: with several URLs it says
    // whose, with one it needs no name.
    std::string Line(const std::string& url, bool severalUrls) const;
};

// 1 for a local failure, a status of 400 or more, a connection that closed
// without any answer, or a document shorter than its declared length (the
// connection broke: the end of an HTTP/1.0 document is only the close, so its
// length is the one way to tell); 0 otherwise.
TVerdict JudgeOutcome(const TRequestOutcome& outcome);

// The value of a content-length header line, when the line is one and its
// value is a plain number.
std::optional<int64_t> ContentLengthOf(const std::string& line);

// The URL as a failure message shows it: a password in it replaced by "***".
std::string UrlForMessage(const std::string& url);

// An exception's text as a failure message shows it: a stream error's with
// the system's reason after it ("Cannot open file x: No such file or
// directory"), any other's as it stands.
std::string FailureText(const std::exception& e);
