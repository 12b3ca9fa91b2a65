// --compressed: the document decoded as the response's Content-Encoding says,
// as it arrives. Each coding is undone by its library (zlib, brotli, zstd)
// through a fixed buffer, so memory stays the same whatever the size; a
// coding that was not asked for, data that does not decode and data that
// stops before its end are failures, never a document written as it came.
#pragma once

#include "Streams.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The codings this build decodes, as the Accept-Encoding value asks for
// them, in curl's order: "deflate, gzip", then br and zstd when the build has their libraries.
const std::string& AcceptedEncodings();
// The libraries behind them as --version's Features line names them:
// "libz", then "brotli" and "zstd" when built in.
std::string DecoderFeatures();

class TContentDecoder {
public:
    // The most codings one response may stack: each holds a decoder's state.
    static constexpr size_t MaxCodings = 5;

    TContentDecoder();
    ~TContentDecoder();
    TContentDecoder(const TContentDecoder&) = delete;
    TContentDecoder& operator=(const TContentDecoder&) = delete;

    // Forgets the last response: bytes pass as they come until Begin.
    void Reset();
    // Sets up for a response whose Content-Encoding values (each field's, in
    // the order they came) are given; none, or only identity, passes the
    // bytes as they are. False, with the reason in Error(), for a coding this
    // build does not decode; every later Write is then dropped.
    bool Begin(const std::vector<std::string>& contentEncodings);
    // Decodes count bytes of the body into out. False once the data is found
    // not to decode (the reason in Error()); from then on bytes are dropped.
    bool Write(const void* bytes, size_t count, TStream& out);
    // At the body's end: false, with the reason in Error(), when the data of
    // some coding stopped before its end or did not decode. A body without
    // any byte is fine, whatever the codings.
    bool End();

    bool Failed() const { return !FError.empty(); }
    const std::string& Error() const { return FError; }

    class TStage;

private:
    bool Pass(size_t stage, const unsigned char* bytes, size_t count, TStream& out);

    // In the order they are undone: the last coding applied first.
    std::vector<std::unique_ptr<TStage>> FStages;
    std::string FError;
    bool FBodySeen = false;
};
