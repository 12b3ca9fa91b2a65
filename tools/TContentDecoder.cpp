// The content codings undone by their own libraries, one stage per coding,
// each stage handing what it decodes to the next and the last one to the
// document's stream.
#include "TContentDecoder.h"

#include <zlib.h>
#ifdef TAVELK_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#ifdef TAVELK_HAVE_ZSTD
#include <zstd.h>
#endif

#include <new>

// Where a stage's decoded bytes go: the next stage, or the document.
struct TEmit {
    TContentDecoder* Decoder;
    size_t Next;
    TStream* Out;
};

class TContentDecoder::TStage {
public:
    // What one stage decodes at a time before it hands it on: large enough
    // that the writes below stay few, small enough to cost little per
    // transfer in flight.
    static constexpr size_t BufferSize = 32 * 1024;

    explicit TStage(const char* name) : Name(name), Buffer(new unsigned char[BufferSize]) {}
    virtual ~TStage() = default;

    // Decodes count bytes and hands the result on. False, with the reason in
    // error, when they do not decode or a later stage failed.
    virtual bool Feed(const unsigned char* bytes, size_t count, const TEmit& emit, std::string& error) = 0;
    // Its data came to its end.
    virtual bool Ended() const = 0;

    bool Emit(const TEmit& emit, size_t count) { return emit.Decoder->Pass(emit.Next, Buffer.get(), count, *emit.Out); }
    std::string Trailing() const { return std::string("bytes follow the end of the ") + Name + " data"; }

    const char* Name;
    bool Fed = false;
    std::unique_ptr<unsigned char[]> Buffer;
};

namespace {

// gzip, and deflate as zlib's wrapped form or, when its first bytes are not
// that, the raw form some servers send under the same name.
class TZlibStage : public TContentDecoder::TStage {
public:
    explicit TZlibStage(bool gzip) : TStage(gzip ? "gzip" : "deflate"), Guessing(!gzip)
    {
        Init(gzip ? 15 + 16 : 15);
    }
    ~TZlibStage() override { inflateEnd(&Z); }

    bool Feed(const unsigned char* bytes, size_t count, const TEmit& emit, std::string& error) override
    {
        if (count == 0)
            return true;
        if (Done) {
            error = Trailing();
            return false;
        }
        // Until the wrapper's two bytes have passed, what came is kept, to be
        // read again as raw deflate should they turn out not to be one.
        if (Guessing)
            Held.append(reinterpret_cast<const char*>(bytes), count);
        const TResult r = Inflate(bytes, count, emit, error);
        if (r == TResult::Bad && Guessing && Z.total_out == 0) {
            Guessing = false;
            inflateEnd(&Z);
            Init(-15);
            error.clear();
            const std::string held = std::move(Held);
            Held.clear();
            return Inflate(reinterpret_cast<const unsigned char*>(held.data()), held.size(), emit, error) ==
                   TResult::Ok;
        }
        if (Guessing && Z.total_in >= 2) {
            Guessing = false;
            std::string().swap(Held);
        }
        return r == TResult::Ok;
    }
    bool Ended() const override { return Done; }

private:
    enum class TResult { Ok, Bad, Downstream };

    void Init(int windowBits)
    {
        Z = z_stream{};
        if (inflateInit2(&Z, windowBits) != Z_OK)
            throw std::bad_alloc();
    }

    TResult Inflate(const unsigned char* bytes, size_t count, const TEmit& emit, std::string& error)
    {
        // The blocks of a body are far below what uInt holds.
        Z.next_in = const_cast<Bytef*>(bytes);
        Z.avail_in = static_cast<uInt>(count);
        while (true) {
            Z.next_out = Buffer.get();
            Z.avail_out = static_cast<uInt>(BufferSize);
            const int r = inflate(&Z, Z_NO_FLUSH);
            if (r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_STREAM_ERROR || r == Z_MEM_ERROR) {
                error = std::string("the ") + Name + " data does not decode" +
                        (r == Z_NEED_DICT ? " (it needs a preset dictionary)"
                         : Z.msg          ? std::string(" (") + Z.msg + ")"
                                          : std::string());
                return TResult::Bad;
            }
            const size_t produced = BufferSize - Z.avail_out;
            if (produced > 0 && !Emit(emit, produced))
                return TResult::Downstream;
            if (r == Z_STREAM_END) {
                Done = true;
                if (Z.avail_in > 0) {
                    error = Trailing();
                    return TResult::Bad;
                }
                return TResult::Ok;
            }
            if (Z.avail_in == 0 && Z.avail_out != 0)
                return TResult::Ok;
        }
    }

    z_stream Z{};
    bool Guessing;
    bool Done = false;
    std::string Held;
};

#ifdef TAVELK_HAVE_BROTLI
class TBrotliStage : public TContentDecoder::TStage {
public:
    TBrotliStage() : TStage("br"), State(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr))
    {
        if (!State)
            throw std::bad_alloc();
    }
    ~TBrotliStage() override { BrotliDecoderDestroyInstance(State); }

    bool Feed(const unsigned char* bytes, size_t count, const TEmit& emit, std::string& error) override
    {
        if (count == 0)
            return true;
        if (Done) {
            error = Trailing();
            return false;
        }
        size_t availIn = count;
        const uint8_t* nextIn = bytes;
        while (true) {
            size_t availOut = BufferSize;
            uint8_t* nextOut = Buffer.get();
            const BrotliDecoderResult r =
                BrotliDecoderDecompressStream(State, &availIn, &nextIn, &availOut, &nextOut, nullptr);
            if (r == BROTLI_DECODER_RESULT_ERROR) {
                error = std::string("the br data does not decode (") +
                        BrotliDecoderErrorString(BrotliDecoderGetErrorCode(State)) + ")";
                return false;
            }
            const size_t produced = BufferSize - availOut;
            if (produced > 0 && !Emit(emit, produced))
                return false;
            if (r == BROTLI_DECODER_RESULT_SUCCESS) {
                Done = true;
                if (availIn > 0) {
                    error = Trailing();
                    return false;
                }
                return true;
            }
            if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
                return true;
        }
    }
    bool Ended() const override { return Done; }

private:
    BrotliDecoderState* State;
    bool Done = false;
};
#endif

#ifdef TAVELK_HAVE_ZSTD
class TZstdStage : public TContentDecoder::TStage {
public:
    // Frames that need a window beyond 8 MiB are refused rather than let a
    // server make each transfer hold up to the library's own limit (128 MiB);
    // web servers' zstd stays within it.
    static constexpr int WindowLogMax = 23;

    TZstdStage() : TStage("zstd"), Stream(ZSTD_createDStream())
    {
        if (!Stream)
            throw std::bad_alloc();
        ZSTD_DCtx_setParameter(Stream, ZSTD_d_windowLogMax, WindowLogMax);
    }
    ~TZstdStage() override { ZSTD_freeDStream(Stream); }

    bool Feed(const unsigned char* bytes, size_t count, const TEmit& emit, std::string& error) override
    {
        ZSTD_inBuffer in{bytes, count, 0};
        while (true) {
            ZSTD_outBuffer out{Buffer.get(), BufferSize, 0};
            const size_t r = ZSTD_decompressStream(Stream, &out, &in);
            if (ZSTD_isError(r)) {
                error = std::string("the zstd data does not decode (") + ZSTD_getErrorName(r) + ")";
                return false;
            }
            // 0: a frame ended and all of it was handed out; another may follow.
            FrameOpen = r != 0;
            if (out.pos > 0 && !Emit(emit, out.pos))
                return false;
            if (in.pos == in.size && out.pos < out.size)
                return true;
        }
    }
    bool Ended() const override { return !FrameOpen; }

private:
    ZSTD_DStream* Stream;
    bool FrameOpen = true;
};
#endif

std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The codings of the values, in the order they were applied.
std::vector<std::string> CodingsOf(const std::vector<std::string>& values)
{
    std::vector<std::string> codings;
    for (const std::string& value : values) {
        size_t pos = 0;
        while (pos <= value.size()) {
            size_t comma = value.find(',', pos);
            if (comma == std::string::npos)
                comma = value.size();
            size_t first = pos, last = comma;
            while (first < last && (value[first] == ' ' || value[first] == '\t'))
                ++first;
            while (last > first && (value[last - 1] == ' ' || value[last - 1] == '\t'))
                --last;
            if (first < last)
                codings.push_back(LowerAscii(value.substr(first, last - first)));
            pos = comma + 1;
        }
    }
    return codings;
}

} // namespace

const std::string& AcceptedEncodings()
{
    static const std::string text = std::string("deflate, gzip")
#ifdef TAVELK_HAVE_BROTLI
                                    + ", br"
#endif
#ifdef TAVELK_HAVE_ZSTD
                                    + ", zstd"
#endif
        ;
    return text;
}

std::string DecoderFeatures()
{
    return std::string("libz")
#ifdef TAVELK_HAVE_BROTLI
           + " brotli"
#endif
#ifdef TAVELK_HAVE_ZSTD
           + " zstd"
#endif
        ;
}

TContentDecoder::TContentDecoder() = default;
TContentDecoder::~TContentDecoder() = default;

void TContentDecoder::Reset()
{
    FStages.clear();
    FError.clear();
    FBodySeen = false;
}

bool TContentDecoder::Begin(const std::vector<std::string>& contentEncodings)
{
    Reset();
    std::vector<std::string> codings;
    for (std::string& coding : CodingsOf(contentEncodings))
        if (coding != "identity")
            codings.push_back(std::move(coding));
    if (codings.size() > MaxCodings) {
        FError = "the response stacks " + std::to_string(codings.size()) + " content codings; at most " +
                 std::to_string(MaxCodings) + " are decoded";
        return false;
    }
    // The last coding applied is the first one undone.
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        const std::string& c = *it;
        if (c == "gzip" || c == "x-gzip")
            FStages.push_back(std::make_unique<TZlibStage>(true));
        else if (c == "deflate")
            FStages.push_back(std::make_unique<TZlibStage>(false));
#ifdef TAVELK_HAVE_BROTLI
        else if (c == "br")
            FStages.push_back(std::make_unique<TBrotliStage>());
#endif
#ifdef TAVELK_HAVE_ZSTD
        else if (c == "zstd")
            FStages.push_back(std::make_unique<TZstdStage>());
#endif
        else {
            FStages.clear();
            const std::string shown = c.size() > 40 ? c.substr(0, 40) + "..." : c;
            FError = "the response's content coding '" + shown + "' was not asked for and is not decoded (" +
                     AcceptedEncodings() + " are)";
            return false;
        }
    }
    return true;
}

bool TContentDecoder::Pass(size_t stage, const unsigned char* bytes, size_t count, TStream& out)
{
    if (stage == FStages.size()) {
        out.WriteBuffer(bytes, static_cast<int64_t>(count));
        return true;
    }
    TStage& s = *FStages[stage];
    s.Fed = true;
    return s.Feed(bytes, count, TEmit{this, stage + 1, &out}, FError);
}

bool TContentDecoder::Write(const void* bytes, size_t count, TStream& out)
{
    if (count == 0)
        return !Failed();
    FBodySeen = true;
    if (Failed())
        return false;
    if (!Pass(0, static_cast<const unsigned char*>(bytes), count, out)) {
        if (FError.empty())
            FError = "the document does not decode";
        return false;
    }
    return true;
}

bool TContentDecoder::End()
{
    // A coding that Begin refused fails only a body: a header alone is fine.
    if (!FBodySeen)
        return true;
    if (Failed())
        return false;
    for (const auto& stage : FStages)
        if (stage->Fed && !stage->Ended()) {
            FError = std::string("the ") + stage->Name + " data stops before its end: the document is incomplete";
            return false;
        }
    return true;
}
