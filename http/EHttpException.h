// The HTTP client's failure: a message and a 16-bit code (1 busy, 2 nothing to
// post, 4 line too long, 5 a request refused at its start because it would
// carry a control byte, or the status of 400 or more that the request ended
// with; local failures found later, a refused location among them, end with
// the status 404).
#pragma once

#include "Exception.h"

#include <cstdint>
#include <string>

// The code of a request refused because a text that would go on the wire
// holds a control byte (THttpCli::RefusedCode).
constexpr uint16_t HttpRefusedCode = 5;

class EHttpException : public Exception {
public:
    EHttpException(std::string message, uint16_t code) : Exception(std::move(message)), Code(code) {}

    uint16_t Code;
};
