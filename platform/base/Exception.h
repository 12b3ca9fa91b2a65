// The exception base of the whole program: a message text, shown as it stands
// by the main loop when a command fails, plus the stream and conversion errors
// with the system's own message texts.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message(std::move(message)) {}
    const char* what() const noexcept override { return Message.c_str(); }

    std::string Message;
};

// Stream failures: opening, creating, reading and writing. The message is
// the platform's own text ("Cannot create file %s", "Stream write error");
// SystemReason keeps the system's words for the cause where the system gave
// one ("No space left on device"), empty otherwise.
class EStreamError : public Exception {
public:
    explicit EStreamError(std::string message, std::string systemReason = {})
        : Exception(std::move(message)), SystemReason(std::move(systemReason))
    {
    }

    std::string SystemReason;
};
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

// A text that should hold a decimal integer and does not.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// Decimal integer text to int: leading blanks, an optional sign, then digits
// to the end; anything else (trailing blanks included) raises EConvertError
// "'%s' is not a valid integer value".
int StrToInt(const std::string& text);
