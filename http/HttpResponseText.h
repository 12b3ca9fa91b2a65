// What the lines of a response header say, as values: the status line and the
// header fields read without any I/O. The component applies what they return.
#pragma once

#include <optional>
#include <string>

// A status line begins with exactly "HTTP/1.0" or "HTTP/1.1" (letter case counts).
bool IsStatusLine(const std::string& Line);

struct THttpStatus {
    int Code = 0;
    std::string Reason;
};
// The status of a status line: the number in characters 10 to 12 (1-based;
// the ninth is not looked at), converted by StrToInt, which raises
// EConvertError for anything but leading blanks, a sign and digits; the reason
// is the line from character 14 on (empty when it is shorter).
THttpStatus ReadStatusLine(const std::string& Line);

// The status of a proxy's answer to CONNECT, read more strictly than a
// response's: the line begins with "HTTP/" (any version) and the first blank
// is followed by three digits; the reason is what follows them, blanks
// trimmed. Nothing when the line is no such answer: a tunnel is opened only on
// an answer that plainly says so.
std::optional<THttpStatus> ReadTunnelStatusLine(const std::string& Line);

struct THttpField {
    std::string Name;  // lower-cased, untrimmed: a blank before the ":" is part of it
    std::string Value; // after the ":", its leading spaces skipped while one character would remain
};
// The field of a header line, or nothing for a line without ":".
std::optional<THttpField> ReadField(const std::string& Line);

struct TContentRange {
    std::string Begin;
    std::string End;
};
// The two numbers of "bytes first-last/length": Begin from character 7 to the
// first "-", End from there to the first "/" (a missing "-" leaves Begin empty
// and End the text before the "/"; a missing "/" leaves End empty). Nothing
// for a value holding a control byte: it goes out again as the next request's
// Range, which would then be refused.
std::optional<TContentRange> ReadContentRange(const std::string& Value);
